/*
 * Opens a descriptor for reading and wraps it as InputFile; its open, read and identity failures
 * come back as "<op> <path>: <reason>" errors, beside two shared errors that readers return.
 */
#include "backup/jsondata/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace backup::jsondata {

utils::Error PathError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // For ENOENT this gives "open x: no such file or directory", the lowercase text the tests
  // expect.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return utils::NewError(op + " " + path + ": " + reason);
}

const utils::Error& EndOfInput() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction.
  static const utils::Error& eof = *new utils::Error(utils::NewError("EOF"));
  return eof;
}

const utils::Error& DatasetReadError() {
  static const utils::Error& error =
      *new utils::Error(utils::NewError("the dataset is read once, and was read already"));
  return error;
}

utils::Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path, OpenMode mode) {
  // O_NOCTTY stops a terminal path from becoming the controlling terminal; O_CLOEXEC keeps the
  // descriptor out of child processes.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (mode == kNonBlocking ? O_NONBLOCK : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return std::unique_ptr<InputFile>(new InputFile(fd, path));
}

utils::Result<utils::FileIdentity> InputFile::Identity() const {
  std::optional<utils::FileIdentity> identity = utils::FileIdentity::OfOpen(fd_);
  if (!identity) return PathError("stat", path_, errno);
  return *identity;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Result<size_t> InputFile::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

}  // namespace backup::jsondata
