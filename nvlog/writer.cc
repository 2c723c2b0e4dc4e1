#include "nvlog/writer.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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

int64_t WriteAllUntil(int fd, std::string_view bytes,
                      std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  size_t done = 0;
  while (done < bytes.size()) {
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (ready < 0) continue;
    // A descriptor in error (a pipe without a reader) fails the write at once, and the
    // write says why.
    // A pipe with room for one more takes this much without waiting.
    const size_t chunk = std::min<size_t>(bytes.size() - done, PIPE_BUF);
    ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FdWriter::Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

int64_t FdWriter::WriteUntil(std::string_view bytes,
                             std::chrono::steady_clock::time_point deadline) {
  return WriteAllUntil(fd_, bytes, deadline);
}

}  // namespace nvlog
