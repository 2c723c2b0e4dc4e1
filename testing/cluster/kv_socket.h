// One accepted connection's byte stream: a plain TCP socket or TLS over it.
// One thread reads while others write: with TLS the socket is non-blocking,
// the reader waits in poll() without the SSL lock, and each SSL call takes the
// lock only for itself. Writes are serialised by a write lock so packets never
// interleave. Shutdown() may be called from any thread and wakes both sides.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace testcluster {

class KvSocket {
 public:
  // Takes ownership of fd. With ctx, runs the TLS handshake in Handshake().
  KvSocket(int fd, SSL_CTX* ctx);
  ~KvSocket();
  KvSocket(const KvSocket&) = delete;
  KvSocket& operator=(const KvSocket&) = delete;

  // TLS handshake (no-op for plain sockets); false on failure or shutdown.
  bool Handshake();
  // Reads some bytes; 0 at the end of the stream or on error.
  size_t Read(char* buf, size_t cap);
  // Writes every byte; false once the connection failed, or when `give_up` (asked again
  // at least every 200 ms while the peer reads nothing) says to stop waiting for it.
  bool WriteAll(std::string_view data, const std::function<bool()>& give_up = nullptr);
  void Shutdown();
  bool IsTls() const { return ssl_ != nullptr; }

 private:
  bool WaitFd(short events, int timeout_ms);
  int fd_;
  SSL* ssl_ = nullptr;
  std::mutex ssl_mu_;
  std::mutex write_mu_;
  std::atomic<bool> down_{false};
};

}  // namespace testcluster
