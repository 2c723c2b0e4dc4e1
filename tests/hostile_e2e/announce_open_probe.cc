// A program for the test of the open-announcing preload: from the folder it is given, it
// opens a path for reading through the entry of the C library that its first argument
// names, and exits 0 once the open has succeeded. It is built with fortification on, as
// several distributions build every program, so that it calls the library the way such a
// program does. Test code only.
//
//   announce_open_probe <way> <folder> <path>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// The checking entries that fortified code calls. The C library declares them only where
// it fortifies for the compiler at hand; said here, they can be called by name anywhere.
extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);
extern "C" int __openat_2(int dir, const char* path, int flags);
extern "C" int __openat64_2(int dir, const char* path, int flags);

namespace {

int OpenThrough(const std::string& way, const char* path, int flags) {
  // Given a mode, fortified code still calls the plain entries.
  if (way == "open") return ::open(path, flags, 0);
  if (way == "open64") return ::open64(path, flags, 0);
  if (way == "openat") return ::openat(AT_FDCWD, path, flags, 0);
  if (way == "openat64") return ::openat64(AT_FDCWD, path, flags, 0);
  // Without a mode, and with flags the compiler cannot see, fortified code calls
  // __open_2 and __openat_2 where the ordinary code says open and openat.
  if (way == "open as built") return ::open(path, flags);
  if (way == "openat as built") return ::openat(AT_FDCWD, path, flags);
  // The checking entries by name, for the compilers the C library does not fortify for.
  if (way == "__open_2") return ::__open_2(path, flags);
  if (way == "__open64_2") return ::__open64_2(path, flags);
  if (way == "__openat_2") return ::__openat_2(AT_FDCWD, path, flags);
  if (way == "__openat64_2") return ::__openat64_2(AT_FDCWD, path, flags);
  errno = EINVAL;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <way> <folder> <path>\n", argv[0]);
    return 2;
  }
  if (::chdir(argv[2]) != 0) {
    std::fprintf(stderr, "chdir %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  // Read through a volatile, the flags are not a constant the compiler could see: a
  // constant would let the fortified open call the plain entry.
  volatile int opaque_flags = O_RDONLY | O_CLOEXEC;
  const int fd = OpenThrough(argv[1], argv[3], opaque_flags);
  if (fd < 0) {
    std::fprintf(stderr, "%s %s: %s\n", argv[1], argv[3], std::strerror(errno));
    return 1;
  }
  ::close(fd);
  return 0;
}
