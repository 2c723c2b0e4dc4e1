#pragma once

#include <chrono>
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
  // As Write, but gives up (-1) once `deadline` has passed with the bytes not all
  // taken: for the way out of a process, whose destination may be a pipe that
  // nobody reads. A destination that never blocks need not override it.
  virtual int64_t WriteUntil(std::string_view bytes,
                             std::chrono::steady_clock::time_point /*deadline*/) {
    return Write(bytes);
  }
};

// FdWriter writes to a descriptor it does not own (standard error at start-up).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  int64_t Write(std::string_view bytes) override;
  int64_t WriteUntil(std::string_view bytes,
                     std::chrono::steady_clock::time_point deadline) override;

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
// Returns the count written, or -1 on failure.
int64_t WriteAll(int fd, std::string_view bytes);

// As WriteAll, but waits for `fd` to take more only until `deadline`, and hands
// it at most an atomic pipe write at a time, so that no write blocks in the
// kernel: -1 with errno ETIMEDOUT when the deadline passed first (what was taken
// stays written).
// A deadline already past still writes what the descriptor takes at once.
int64_t WriteAllUntil(int fd, std::string_view bytes,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace nvlog
