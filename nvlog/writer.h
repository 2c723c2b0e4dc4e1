#pragma once

#include <cstdint>
#include <string_view>

namespace nvlog {

// Writer is a byte destination for whole log lines. Implementations are only
// called under the logger's line lock, one line at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  // Returns the number of bytes written, or -1 on failure.
  virtual int64_t Write(std::string_view bytes) = 0;
};

// FdWriter writes to a descriptor it does not own (standard error at start-up).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  int64_t Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
// Returns the count written, or -1 on failure.
int64_t WriteAll(int fd, std::string_view bytes);

}  // namespace nvlog
