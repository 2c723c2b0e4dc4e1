/*
 * Provides TCP plumbing on POSIX sockets: address splitting, dialing within an absolute deadline,
 * and a blocking byte stream. DialTcp splits the address and resolves it with getaddrinfo. It then
 * tries each resolved address through ConnectOne, which starts a non-blocking connect, waits for
 * writability with WaitFd and reads SO_ERROR. The SocketFd it returns is handed to TcpStream,
 * which switches the socket back to blocking mode. TcpStream's reads and writes check the shared
 * closed_ flag, so that after Close shuts the socket down, failures report ErrConnClosed rather
 * than the raw system error.
 */
#include "nvkitcore/tcp_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::NewError;
using backup::utils::Result;
using Clock = std::chrono::steady_clock;

const Error& ErrEndOfStream() {
  // The Error is allocated once and never freed, so the returned reference stays valid even while
  // other statics are being destroyed.
  static const Error& err = *new Error(NewError("EOF"));
  return err;
}

const Error& ErrConnClosed() {
  static const Error& err = *new Error(NewError("use of closed network connection"));
  return err;
}

// A negative value means no descriptor is owned.
SocketFd::~SocketFd() {
  if (fd_ >= 0) ::close(fd_);
}

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  // The self-move check prevents closing the descriptor and then taking it back.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // Converting to std::string copies the text before buf goes out of scope.
  return text;
}

// "[::1]:80" gives host "::1" and port "80". Without brackets exactly one colon is allowed, so
// "a:b:c" is rejected. "host:" gives an empty port and ":80" an empty host; "[::1]:" is accepted
// with an empty port.
Error SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return NewError(fmt::format("address {}: missing port in address", address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return {};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return NewError(fmt::format("address {}: missing port in address", address));
  }
  // find and rfind differ only when the address holds more than one colon.
  if (address.find(':') != colon) {
    return NewError(fmt::format("address {}: too many colons in address", address));
  }
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return {};
}

// A null deadline means poll waits with no time-out (-1).
Error WaitFd(int fd, short events, const Clock::time_point* deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // The time left is rounded up to whole milliseconds: a deadline 0.3 ms away waits 1 ms
      // rather than busy-looping with 0. It is capped at 2^30 ms so that it fits in an int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return NewError("i/o timeout");
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // Any readiness returns, including POLLERR; ConnectOne then learns the outcome from SO_ERROR.
    if (r > 0) return {};
    // A poll time-out loops back, so the steady-clock check above decides when the deadline has
    // passed.
    if (r == 0) continue;  // re-check the deadline
    if (errno == EINTR) continue;
    return NewError(fmt::format("poll: {}", ErrnoText(errno)));
  }
}

std::string SocketLocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns an empty string when getsockname fails or the family is neither IPv4 nor IPv6; IPv6 is
  // bracketed, the form SplitHostPort accepts.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(sin6->sin6_port));
  }
  return "";
}

namespace {

Result<SocketFd> ConnectOne(const addrinfo* ai, const std::string& address,
                            Clock::time_point deadline) {
  SocketFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) {
    return NewError(fmt::format("dial tcp {}: socket: {}", address, ErrnoText(errno)));
  }
  // A connect that completes at once skips the wait. On any error return, the SocketFd destructor
  // closes the socket.
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    return NewError(fmt::format("dial tcp {}: connect: {}", address, ErrnoText(errno)));
  }
  if (Error err = WaitFd(fd.get(), POLLOUT, &deadline)) {
    return NewError(fmt::format("dial tcp {}: {}", address, err.Message()));
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // Writability does not mean success; SO_ERROR holds the connect result. If getsockopt itself
  // fails, its errno is reported in its place.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) {
    return NewError(fmt::format("dial tcp {}: connect: {}", address, ErrnoText(so_error)));
  }
  return fd;
}

}  // namespace

Result<SocketFd> DialTcp(const std::string& address, Clock::time_point deadline) {
  std::string host, port;
  if (Error err = SplitHostPort(address, host, port)) return NewError("dial tcp " + err.Message());
  // The deadline is checked before the lookup; getaddrinfo itself is not bounded by it.
  if (Clock::now() >= deadline) {
    return NewError(fmt::format("dial tcp {}: i/o timeout", address));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  // With an empty host, a null node is passed, which getaddrinfo resolves to the loopback address
  // here, since AI_PASSIVE is not set.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return NewError(fmt::format("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
  // Returned only if the loop attempts no address.
  Error last = NewError(fmt::format("dial tcp {}: no address", address));
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ai, address, deadline);
    // The first address that connects wins; the remaining ones are not tried.
    if (fd.ok()) return std::move(fd).value();
    last = fd.error();
    // Once the deadline has passed, later addresses would only fail with a time-out, so the last
    // error is returned.
    if (Clock::now() >= deadline) break;
  }
  return last;
}

TcpStream::TcpStream(SocketFd fd, std::string remote)
    : fd_(std::move(fd)), local_(SocketLocalAddr(fd_.get())), remote_(std::move(remote)) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // If F_GETFL fails, the socket is left in its current mode.
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
}

Result<std::size_t> TcpStream::Read(char* data, std::size_t size) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
    const ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // After Close, shutdown makes recv return 0, so this check reports ErrConnClosed rather than
      // end of stream.
      if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
      return ErrEndOfStream();
    }
    if (errno == EINTR) continue;
    if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
    return NewError(fmt::format("read tcp {}->{}: {}", local_, remote_, ErrnoText(errno)));
  }
}

Error TcpStream::WriteAll(const char* data, std::size_t size) {
  // The lock is held across the whole loop, so two writers' bytes never interleave; a partial send
  // advances data and size.
  std::lock_guard lock(write_mu_);
  while (size > 0) {
    if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
    const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
      return NewError(fmt::format("write tcp {}->{}: {}", local_, remote_, ErrnoText(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Error TcpStream::WriteAllParts(const iovec* parts, std::size_t count) {
  // A system call takes at most IOV_MAX parts, and may take fewer bytes than offered:
  // the parts still to go are a copy whose first entry is moved past what went out.
  std::vector<iovec> rest(parts, parts + count);
  std::size_t first = 0;
  std::lock_guard lock(write_mu_);
  while (first < rest.size()) {
    // Empty entries are skipped, which also ensures that first never rests on a part with nothing
    // left.
    if (rest[first].iov_len == 0) {
      ++first;
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
    msghdr msg{};
    msg.msg_iov = rest.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(rest.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
      return NewError(fmt::format("write tcp {}->{}: {}", local_, remote_, ErrnoText(errno)));
    }
    // With parts of 3 and 5 bytes and n = 4, the first part is used up and the second is advanced
    // by 1, leaving 4 bytes.
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && first < rest.size()) {
      iovec& part = rest[first];
      const std::size_t taken = std::min(left, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      left -= taken;
      if (part.iov_len == 0) ++first;
    }
  }
  return {};
}

Error TcpStream::Close() {
  // exchange lets only the first Close shut the socket down; later calls get ErrConnClosed.
  if (closed_.exchange(true)) return ErrConnClosed();
  // shutdown wakes a reader blocked in recv; the descriptor is closed by the destructor.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

}  // namespace nvkitcore
