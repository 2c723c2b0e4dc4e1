// Loaded into a program under test with LD_PRELOAD: every allocation of exactly
// NV_FAIL_ALLOC_SIZE bytes made by a thread other than the main one fails with
// std::bad_alloc, as it would when memory runs out. Everything else is malloc's.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

size_t FailSize() {
  static const size_t size = [] {
    const char* text = std::getenv("NV_FAIL_ALLOC_SIZE");
    return text == nullptr ? size_t{0} : static_cast<size_t>(std::strtoull(text, nullptr, 10));
  }();
  return size;
}

void* Allocate(size_t n) {
  if (n != 0 && n == FailSize() && ::syscall(SYS_gettid) != ::getpid()) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
