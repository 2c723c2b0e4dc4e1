#include "backup/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace backup::utils {

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = Release();
  if (::close(fd) != 0) return NewError(std::string("close: ") + std::strerror(errno));
  return Error();
}

namespace {

// The process's file mode creation mask, read without changing it: setting it
// to learn it would race with other threads that create files.
mode_t CurrentUmask() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      buf[n] = '\0';
      if (const char* line = std::strstr(buf, "\nUmask:")) {
        return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
      }
    }
  }
  // A kernel that does not tell (before 4.7).
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

int OpenRetrying(const std::string& path, int flags, mode_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Error Truncate(const File& file, const std::string& path) {
  if (::ftruncate(file.fd(), 0) == 0) return Error();
  int err = errno;
  struct stat st {};
  // Only a regular file has anything to truncate.
  if (::fstat(file.fd(), &st) == 0 && !S_ISREG(st.st_mode)) return Error();
  return NewError("truncate " + path + ": " + std::strerror(err));
}

Result<File> OpenFile(const std::string& path, int flags, mode_t perm, bool* created_out) {
  // A file that is already there keeps its permissions (whoever made it chose
  // them), so an existing file is opened first without creating; only when it
  // is missing is it created, exclusively, and then given `perm` less the
  // umask.
  bool created = false;
  // Only an exclusive creation is sure to have made the file: through a
  // dangling link, another process may make the target first.
  bool exclusive = false;
  File file;
  if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) {
    file = File(OpenRetrying(path, flags, perm));
    created = file.is_open() && (flags & O_EXCL) != 0;
    exclusive = created;
  } else {
    for (int attempt = 0; attempt < 3 && !file.is_open(); ++attempt) {
      file = File(OpenRetrying(path, flags & ~(O_CREAT | O_TRUNC), 0));
      if (file.is_open()) {
        if ((flags & O_TRUNC) != 0) {
          if (Error e = Truncate(file, path)) return e;
        }
        break;
      }
      if (errno != ENOENT) break;
      file = File(OpenRetrying(path, flags | O_EXCL, perm));
      if (file.is_open()) {
        created = exclusive = true;
        break;
      }
      // EEXIST: it appeared in between (or is a link to nothing); look again.
      if (errno != EEXIST) break;
    }
    // A symbolic link to a missing file: create through it like open(2) does.
    if (!file.is_open() && errno == EEXIST) {
      file = File(OpenRetrying(path, flags, perm));
      created = file.is_open();
    }
  }
  if (!file.is_open()) return NewError("open " + path + ": " + std::strerror(errno));
  if (created_out != nullptr) *created_out = exclusive;
  if (!created) return file;
  // What open(2) applies without a default ACL, made sure of with one.
  const mode_t mode = perm & ~CurrentUmask();
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return NewError("stat " + path + ": " + std::strerror(errno));
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode && ::fchmod(file.fd(), mode) != 0) {
    return NewError("chmod " + path + ": " + std::strerror(errno));
  }
  return file;
}

}  // namespace backup::utils
