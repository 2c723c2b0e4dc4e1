/*
 * Opens a path and reads at most max bytes from its start, retrying calls interrupted by signals,
 * and reports open and read failures with the path and the system's lower-cased error text.
 */
#include "backup/utils/read_up_to.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace backup::utils {
namespace {

Error PathError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lower-cases the first letter, so the message reads "open <path>: no such file or directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return NewError(op + " " + path + ": " + reason);
}

}  // namespace

Result<FileStart> ReadUpTo(const std::string& path, size_t max) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  FileStart start;
  start.file = File(fd);
  const File& file = start.file;
  // One byte past the bound tells a file that fits from one that does not.
  std::string& bytes = start.bytes;
  char buf[65536];
  while (bytes.size() <= max) {
    // Asks for no more than what is left up to max+1: with max 8 and 8 bytes read, want is 1, so a
    // ninth byte sets more and nothing further is read.
    const size_t want = std::min(sizeof buf, max + 1 - bytes.size());
    ssize_t n = ::read(file.fd(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  start.more = bytes.size() > max;
  // Drops that probe byte, so bytes never holds more than max.
  if (start.more) bytes.resize(max);
  return start;
}

}  // namespace backup::utils
