#include "backup/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace backup::utils {

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = Release();
  if (::close(fd) != 0) return NewError(std::string("close: ") + std::strerror(errno));
  return Error();
}

Result<File> OpenFile(const std::string& path, int flags, mode_t perm) {
  File file(::open(path.c_str(), flags | O_CLOEXEC, perm));
  if (!file.is_open()) return NewError("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return NewError("stat " + path + ": " + std::strerror(errno));
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != perm && ::fchmod(file.fd(), perm) != 0) {
    return NewError("chmod " + path + ": " + std::strerror(errno));
  }
  return file;
}

}  // namespace backup::utils
