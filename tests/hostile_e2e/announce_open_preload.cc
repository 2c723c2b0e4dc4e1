// Loaded into a program under test with LD_PRELOAD: when the program opens the path named
// by NV_ANNOUNCE_OPEN_PATH, the file named by NV_ANNOUNCE_OPEN_MARKER is made first, and
// then the open goes on as the C library's. A test waits for the marker to know that the
// program has come to that open without touching the path itself: opening the other end
// of a FIFO to look would end the very wait under test. Every other open is the library's.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

void AnnounceIfNamed(const char* path) {
  const char* named = std::getenv("NV_ANNOUNCE_OPEN_PATH");
  const char* marker = std::getenv("NV_ANNOUNCE_OPEN_MARKER");
  if (named == nullptr || marker == nullptr || std::strcmp(path, named) != 0) return;
  // Straight to the kernel: the marker's own open must not come back here.
  const long fd = ::syscall(SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(static_cast<int>(fd));
}

int Open(const char* path, int flags, mode_t mode) {
  AnnounceIfNamed(path);
  const auto real = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open"));
  return real(path, flags, mode);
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
  return Open(path, flags, mode);
}

// The same call where files are 64-bit already, as on every platform the tests run on.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
