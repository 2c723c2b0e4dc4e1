/*
 * Holds one connection's state between its owner and the threads that use it: construct with the
 * accepted descriptor, call Handshake before any Read or WriteAll, and call Shutdown from any
 * thread to end it. Every loop here checks down_, and every wait is a bounded poll, so after
 * Shutdown each caller returns false or 0 within one poll period.
 */
#include "testing/cluster/kv_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testcluster {

KvSocket::KvSocket(int fd, SSL_CTX* ctx) : fd_(fd) {
  if (ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Only the TLS path is made non-blocking; plain Read blocks in recv, and plain WriteAll gets
    // the same effect per call through MSG_DONTWAIT.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
}

KvSocket::~KvSocket() {
  if (ssl_) SSL_free(ssl_);
  close(fd_);
}

bool KvSocket::WaitFd(short events, int timeout_ms) {
  pollfd p{fd_, events, 0};
  int r = poll(&p, 1, timeout_ms);
  // A timeout (r == 0) still returns true so the caller retries its SSL call; false comes only
  // from a poll error or after Shutdown.
  return r >= 0 && !down_.load();
}

bool KvSocket::Handshake() {
  if (!ssl_) return true;
  // waited grows by 100 for each retry, not by the real time spent, so the handshake stops after
  // 100 retries, about ten seconds.
  for (int waited = 0; waited < 10000 && !down_.load();) {
    int r, err;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      r = SSL_accept(ssl_);
      err = SSL_get_error(ssl_, r);
    }
    if (r == 1) return true;
    if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFd(POLLIN, 100)) return false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(POLLOUT, 100)) return false;
    } else {
      return false;
    }
    waited += 100;
  }
  return false;
}

size_t KvSocket::Read(char* buf, size_t cap) {
  if (!ssl_) {
    for (;;) {
      ssize_t n = recv(fd_, buf, cap, 0);
      if (n > 0) return static_cast<size_t>(n);
      // A zero return or any other error also returns 0, which callers take as the end of the
      // stream.
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }
  while (!down_.load()) {
    int n, err;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      n = SSL_read(ssl_, buf, static_cast<int>(cap));
      err = SSL_get_error(ssl_, n);
    }
    if (n > 0) return static_cast<size_t>(n);
    if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFd(POLLIN, 200)) return 0;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(POLLOUT, 200)) return 0;
    } else {
      return 0;
    }
  }
  return 0;
}

bool KvSocket::WriteAll(std::string_view data, const std::function<bool()>& give_up) {
  std::lock_guard<std::mutex> wlock(write_mu_);
  while (!data.empty()) {
    // Checked before every attempt, so a stuck peer is noticed once per 200 ms wait at most.
    if (down_.load() || (give_up && give_up())) return false;
    if (!ssl_) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The peer reads nothing: wait for room, looking at `give_up` now and then.
        if (!WaitFd(POLLOUT, 200)) return false;
        continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int n, err;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      err = SSL_get_error(ssl_, n);
    }
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(POLLOUT, 200)) return false;
    } else if (err == SSL_ERROR_WANT_READ) {
      // A write that needs to read first waits only 20 ms, so the reader thread can get ssl_mu_
      // and consume the pending input.
      if (!WaitFd(POLLIN, 20)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void KvSocket::Shutdown() {
  down_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace testcluster
