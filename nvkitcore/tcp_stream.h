#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "backup/utils/result.h"
#include "nvkitcore/byte_stream.h"

namespace nvkitcore {

// SocketFd owns one socket descriptor and closes it when destroyed.
class SocketFd {
 public:
  explicit SocketFd(int fd = -1) : fd_(fd) {}
  ~SocketFd();
  SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Splits "host:port" (IPv6 hosts in brackets) into host and port.
backup::utils::Error SplitHostPort(const std::string& address, std::string& host,
                                   std::string& port);

// Connects a TCP socket to `address` ("host:port") before the absolute deadline. The
// socket is returned non-blocking, close-on-exec.
backup::utils::Result<SocketFd> DialTcp(const std::string& address,
                                        std::chrono::steady_clock::time_point deadline);

// The "host:port" text of a socket's local address.
std::string SocketLocalAddr(int fd);

// Text of an errno value.
std::string ErrnoText(int err);

// Waits until `fd` is ready for `events` (poll flags) or the deadline (none = forever).
// Returns an error on time-out or poll failure.
backup::utils::Error WaitFd(int fd, short events,
                            const std::chrono::steady_clock::time_point* deadline);

// TcpStream is a plain TCP connection in blocking mode. Writers are serialised by a
// mutex; SIGPIPE is never raised (MSG_NOSIGNAL). Threads: one reader, many writers,
// Close from anywhere.
class TcpStream final : public ByteStream {
 public:
  TcpStream(SocketFd fd, std::string remote);
  ~TcpStream() override = default;

  backup::utils::Result<std::size_t> Read(char* data, std::size_t size) override;
  backup::utils::Error WriteAll(const char* data, std::size_t size) override;
  backup::utils::Error WriteAllParts(const iovec* parts, std::size_t count) override;
  backup::utils::Error Close() override;
  std::string LocalAddr() const override { return local_; }

 private:
  SocketFd fd_;
  std::string local_;
  std::string remote_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace nvkitcore
