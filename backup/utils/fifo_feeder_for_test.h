#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace backup::utils {

// FifoFeeder makes a FIFO and feeds it from a thread of its own: `head` once, then `body`
// `times` times over (kForever: until it goes away), never waiting for the reader: a
// reader that stops reading leaves it stuck, not the test. Once all is written it holds
// the FIFO open without writing more, so a reader waits for input that never comes; or,
// with kEndOfInput, it closes the FIFO once the reader has taken everything, so the
// reader sees the end. Going away stops the feeding. Test code only.
class FifoFeeder {
 public:
  static constexpr uint64_t kForever = 0;
  enum class AtEnd { kHoldOpen, kEndOfInput };

  FifoFeeder(const std::string& path, std::string head, std::string body = "", uint64_t times = 1,
             AtEnd at_end = AtEnd::kHoldOpen)
      : head_(std::move(head)), body_(std::move(body)), times_(times), at_end_(at_end) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    // Read and write: opening does not wait for the reader, and writing never
    // fails for want of one.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    opened_ = fd_ >= 0;
    if (opened_) feeder_ = std::thread([this] { Feed(); });
  }
  ~FifoFeeder() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  bool ok() const { return opened_; }
  // Bodies written whole so far: what the reader took, and what the FIFO holds for it.
  uint64_t bodies() const { return bodies_.load(); }
  // Whether everything was written and the reader took it all.
  bool AllTaken() const { return all_taken_.load(); }

 private:
  void Feed() {
    if (!Write(head_)) return;
    for (uint64_t i = 0; times_ == kForever || i < times_; ++i) {
      if (!Write(body_)) return;
      bodies_.fetch_add(1);
    }
    for (int held = 1; !stop_; ::poll(nullptr, 0, 5)) {
      if (::ioctl(fd_, FIONREAD, &held) == 0 && held == 0) break;
    }
    all_taken_ = !stop_;
    // Closed only once the reader has the FIFO open and took all it holds: closed
    // earlier, what it holds would go with it.
    if (at_end_ == AtEnd::kHoldOpen || stop_) return;
    ::close(fd_);
    fd_ = -1;
  }

  bool Write(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      if (stop_) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
      if (n > 0) at += static_cast<size_t>(n);
    }
    return true;
  }

  const std::string head_;
  const std::string body_;
  const uint64_t times_;
  const AtEnd at_end_;
  int fd_ = -1;  // the feeder's once it runs
  bool opened_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bodies_{0};
  std::atomic<bool> all_taken_{false};
  std::thread feeder_;
};

}  // namespace backup::utils
