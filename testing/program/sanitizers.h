#pragma once
// NV_SANITIZED is 1 in a build under AddressSanitizer or ThreadSanitizer, else 0:
// tests that bound a process's memory or address space skip there, since the
// sanitizer's own reservations would be measured or refused with the program's.
// Test code only.

// gcc says a sanitizer is on through __SANITIZE_*__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NV_SANITIZED 1
#endif
#endif
#ifndef NV_SANITIZED
#define NV_SANITIZED 0
#endif
