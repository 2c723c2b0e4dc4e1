#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "backup/utils/result.h"
#include "nvkitcore/byte_stream.h"
#include "nvkitcore/tcp_stream.h"
#include "nvkitcore/tls_config.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace nvkitcore {

// A socket BIO (not owning `fd`) whose writes never raise SIGPIPE: OpenSSL's own socket
// BIO writes with plain send(), and a peer that went away must not end the process.
BIO* NewNoSigpipeSocketBio(int fd);

// TlsStream is a TLS client session over a non-blocking TCP socket. The one SSL object
// is guarded by a lock taken only for each SSL_read/SSL_write call; waiting for the
// socket happens in poll() without it, so a reader blocked for data never holds up a
// writer. Writers are serialised among themselves so one WriteAll is never interleaved.
// Threads: one reader, many writers, Close from anywhere.
class TlsStream final : public ByteStream {
 public:
  // Runs the handshake before the deadline; the socket must be connected and non-blocking.
  static backup::utils::Result<std::unique_ptr<TlsStream>> Handshake(
      SocketFd fd, const TlsConfig& config, const std::string& remote,
      std::chrono::steady_clock::time_point deadline);

  ~TlsStream() override;

  backup::utils::Result<std::size_t> Read(char* data, std::size_t size) override;
  backup::utils::Error WriteAll(const char* data, std::size_t size) override;
  backup::utils::Error Close() override;
  std::string LocalAddr() const override { return local_; }

 private:
  TlsStream(SocketFd fd, SSL_CTX* ctx, SSL* ssl, std::string remote);

  SocketFd fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::string local_;
  std::string remote_;
  std::mutex ssl_mu_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace nvkitcore
