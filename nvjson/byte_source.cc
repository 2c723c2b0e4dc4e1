/*
 * Supplies bytes to the decoder either from a file descriptor, retrying calls interrupted by a
 * signal, or from a borrowed string view handed out in bounded slices. Failures become errors that
 * carry the operation, the path when known, and the system's text.
 */
#include "nvjson/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nvjson {
namespace {

Error SystemError(const std::string& op, const std::string& path, int err) {
  std::string text = op;
  if (!path.empty()) text += " " + path;
  return backup::utils::NewError(text + ": " + std::strerror(err));
}

}  // namespace

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  return std::make_unique<FileSource>(fd, true);
}

FileSource::~FileSource() { (void)Close(); }

Error FileSource::Close() {
  if (!owned_ || fd_ < 0) return Error();
  int rc = ::close(fd_);
  fd_ = -1;
  // fd_ is cleared before the result is checked, so a second Close or the destructor does nothing;
  // a close that fails with EINTR is not reported.
  if (rc != 0 && errno != EINTR) return SystemError("close", "", errno);
  return Error();
}

Result<size_t> FileSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SystemError("read", "", errno);
  }
}

Result<size_t> StringSource::Read(char* buf, size_t n) {
  // Each read takes the smallest of the request, max_read_ and what remains, so an exhausted view
  // returns 0 and signals the end of input.
  size_t k = std::min({n, max_read_, data_.size()});
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

}  // namespace nvjson
