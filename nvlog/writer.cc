#include "nvlog/writer.h"

#include <unistd.h>

#include <cerrno>

namespace nvlog {

int64_t WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FdWriter::Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

}  // namespace nvlog
