#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace fuzzing {

// The fuzz input as a file the readers can open by path (an anonymous memory
// file under /proc/self/fd). Owns the descriptor; one per input.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view content) {
    fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace fuzzing
