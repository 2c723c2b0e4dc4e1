// Loaded into a program under test with LD_PRELOAD: when the program opens the path named
// by NV_ANNOUNCE_OPEN_PATH, the file named by NV_ANNOUNCE_OPEN_MARKER is made first, and
// then the open goes on as the C library's. A test waits for the marker to know that the
// program has come to that open without touching the path itself: opening the other end
// of a FIFO to look would end the very wait under test. Every other open is the library's.
//
// A program may reach the open through any of the library's entries: open and openat, the
// 64-bit names of both, and the checking entries (__open_2 and the like) that a fortified
// build (-D_FORTIFY_SOURCE, on by default on several distributions) calls instead where it
// passes no mode. Each is taken here and handed on to the library's own.

// This file defines the very functions that fortification would make inline wrappers of.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using CheckedOpenFunction = int (*)(const char*, int);
using CheckedOpenAtFunction = int (*)(int, const char*, int);

// The C library's own entry `name`, the next one after this library.
template <typename Function>
Function Next(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "announce_open_preload: no %s after this library\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

void AnnounceIfNamed(const char* path) {
  const char* named = std::getenv("NV_ANNOUNCE_OPEN_PATH");
  const char* marker = std::getenv("NV_ANNOUNCE_OPEN_MARKER");
  if (path == nullptr || named == nullptr || marker == nullptr || std::strcmp(path, named) != 0) {
    return;
  }
  // Straight to the kernel: the marker's own open must not come back here.
  const long fd = ::syscall(SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(static_cast<int>(fd));
}

// The path as given is compared, never resolved: a relative path counts only from the
// working folder, and one relative to another folder's descriptor is never the named
// path. The tests name the path as the program opens it, which is all they need.
void AnnounceIfNamedAt(int dir, const char* path) {
  if (path != nullptr && (path[0] == '/' || dir == AT_FDCWD)) AnnounceIfNamed(path);
}

// The mode is there only when the open may create the file.
mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  AnnounceIfNamed(path);
  static const auto next = Next<OpenFunction>("open");
  return next(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  AnnounceIfNamedAt(dir, path);
  static const auto next = Next<OpenAtFunction>("openat");
  return next(dir, path, flags, mode);
}

// The checking entries go on to the library's own, which refuse a creating open that
// came without its mode just as they would without this library.
extern "C" int __open_2(const char* path, int flags) {
  AnnounceIfNamed(path);
  static const auto next = Next<CheckedOpenFunction>("__open_2");
  return next(path, flags);
}

extern "C" int __openat_2(int dir, const char* path, int flags) {
  AnnounceIfNamedAt(dir, path);
  static const auto next = Next<CheckedOpenAtFunction>("__openat_2");
  return next(dir, path, flags);
}

// The 64-bit names are the same calls where files are 64-bit already, as on every
// platform the tests run on.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
extern "C" int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));
extern "C" int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));
extern "C" int __openat64_2(int dir, const char* path, int flags)
    __attribute__((alias("__openat_2")));
