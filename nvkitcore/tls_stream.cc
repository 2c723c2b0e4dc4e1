/*
 * Runs a TLS client session over a connected non-blocking socket. Handshake builds a fresh SSL_CTX
 * and SSL from a TlsConfig's PEM texts, attaches a socket BIO that writes with MSG_NOSIGNAL, and
 * loops over SSL_connect with waits on the socket until the deadline. On success it hands ctx and
 * ssl to a TlsStream, whose destructor frees them. Read and WriteAll take ssl_mu_ only around
 * single SSL calls and wait on the socket without it. WriteAll also holds write_mu_ for its whole
 * run. Close sets closed_, sends close_notify and shuts the socket down; later Read and WriteAll
 * loops return ErrConnClosed.
 */
#include "nvkitcore/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::NewError;
using backup::utils::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Drains every queued OpenSSL error, oldest first, joined by "; ". A fixed text is used when the
// queue was empty.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. Retry
// flags are cleared first so one from an earlier call does not linger. They are set again for
// EAGAIN, EWOULDBLOCK and EINTR, so SSL_write reports WANT_WRITE instead of a syscall error.
int NoSigpipeWrite(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

// Routes BIO_puts through the same send() path as writes.
int NoSigpipePuts(BIO* bio, const char* text) {
  return NoSigpipeWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// The method is built once, on the first call; a function-local static is initialised
// thread-safely, and the method is kept for the life of the process.
BIO_METHOD* NoSigpipeSocketMethod() {
  // Everything but writing is the socket BIO's own: the BIO's layout stays the same.
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    // A fresh type index flagged as a descriptor source/sink, like the socket BIO it copies.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    BIO_meth_set_write(m, NoSigpipeWrite);
    BIO_meth_set_puts(m, NoSigpipePuts);
    // Reading, ctrl, create and destroy are borrowed, so BIO_set_fd, BIO_get_fd and reads behave
    // as for BIO_s_socket.
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// With no roots given, OpenSSL's default CA locations are loaded. Otherwise each entry may hold
// several certificates, and all of them are added. Any entry with no readable certificate fails
// the whole load.
Error LoadRoots(SSL_CTX* ctx, const TlsConfig& config) {
  if (config.root_ca_pems.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return NewError("tls: cannot load the system's root certificates: " + OpenSslErrors());
    }
    return {};
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& pem : config.root_ca_pems) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return NewError("tls: " + OpenSslErrors());
    int added = 0;
    // Each added certificate is freed here because the store keeps its own reference. The loop
    // stops at the first block that does not read as a certificate.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      ++added;
    }
    ERR_clear_error();  // the loop ends with a harmless "no start line"
    if (added == 0) return NewError("tls: no certificate in the trusted roots");
  }
  return {};
}

// Both texts empty means no client certificate. If only one is empty, its read fails and an error
// is returned. The final check confirms the key matches the certificate.
Error LoadClientCert(SSL_CTX* ctx, const TlsConfig& config) {
  if (config.client_cert_pem.empty() && config.client_key_pem.empty()) return {};
  std::unique_ptr<BIO, int (*)(BIO*)> cert_bio(
      BIO_new_mem_buf(config.client_cert_pem.data(),
                      static_cast<int>(config.client_cert_pem.size())),
      BIO_free);
  std::unique_ptr<BIO, int (*)(BIO*)> key_bio(
      BIO_new_mem_buf(config.client_key_pem.data(), static_cast<int>(config.client_key_pem.size())),
      BIO_free);
  if (!cert_bio || !key_bio) return NewError("tls: " + OpenSslErrors());
  // Only the first certificate block of client_cert_pem is read and used.
  std::unique_ptr<X509, void (*)(X509*)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key) return NewError("tls: cannot read the client key pair: " + OpenSslErrors());
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return NewError("tls: cannot use the client key pair: " + OpenSslErrors());
  }
  return {};
}

}  // namespace

BIO* NewNoSigpipeSocketBio(int fd) {
  BIO* bio = BIO_new(NoSigpipeSocketMethod());
  if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

Result<std::unique_ptr<TlsStream>> TlsStream::Handshake(SocketFd fd, const TlsConfig& config,
                                                        const std::string& remote,
                                                        Clock::time_point deadline) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return NewError("tls: " + OpenSslErrors());
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_guard(ctx, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // ENABLE_PARTIAL_WRITE lets SSL_write return a count smaller than the chunk, and WriteAll
  // advances by that count. ACCEPT_MOVING_WRITE_BUFFER allows a retried write from a different
  // address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (config.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (Error err = LoadRoots(ctx, config)) return err;
  }
  // The client certificate is loaded whether or not the server is verified.
  if (Error err = LoadClientCert(ctx, config)) return err;

  SSL* ssl = SSL_new(ctx);
  if (!ssl) return NewError("tls: " + OpenSslErrors());
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_guard(ssl, SSL_free);
  // SNI is sent only for names, not IP literals. With an empty server_name there is neither SNI
  // nor a name check, and only the chain is verified.
  const bool is_ip = IsIpAddress(config.server_name);
  if (!config.server_name.empty() && !is_ip) {
    SSL_set_tlsext_host_name(ssl, config.server_name.c_str());
  }
  if (!config.insecure_skip_verify && !config.server_name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, config.server_name.c_str(), 0);
    if (ok != 1) return NewError("tls: bad server name " + config.server_name);
  }
  BIO* bio = NewNoSigpipeSocketBio(fd.get());
  if (!bio) return NewError("tls: " + OpenSslErrors());
  // One BIO serves both directions. The SSL owns it and frees it, while BIO_NOCLOSE leaves the
  // descriptor to `fd`.
  SSL_set_bio(ssl, bio, bio);

  for (;;) {
    // SSL_get_error consults the error queue, so it is emptied before each attempt to judge only
    // this call.
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) break;
    const int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // When certificate verification failed, its reason is reported instead of the generic alert
      // text in the error queue.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return NewError(fmt::format("tls: failed to verify certificate: {}",
                                    X509_verify_cert_error_string(verify)));
      }
      return NewError(fmt::format("tls: handshake with {} failed: {}", remote, OpenSslErrors()));
    }
    // The same deadline bounds every wait, so the whole handshake, not each step, is limited.
    if (Error err = WaitFd(fd.get(), events, &deadline)) {
      return NewError(fmt::format("tls: handshake with {}: {}", remote, err.Message()));
    }
  }
  // The guards are released only after success, so every earlier return frees ssl (with its BIO)
  // and ctx.
  ssl_guard.release();
  ctx_guard.release();
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(fd), ctx, ssl, remote));
}

// The local address is read once at construction and returned by LocalAddr.
TlsStream::TlsStream(SocketFd fd, SSL_CTX* ctx, SSL* ssl, std::string remote)
    : fd_(std::move(fd)),
      ctx_(ctx),
      ssl_(ssl),
      local_(SocketLocalAddr(fd_.get())),
      remote_(std::move(remote)) {}

// SSL_free also frees the BIO attached in Handshake.
TlsStream::~TlsStream() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

Result<std::size_t> TlsStream::Read(char* data, std::size_t size) {
  // SSL_read takes an int, so one call asks for at most 1<<30 bytes: a 3 GiB buffer gets at most
  // 1073741824 bytes per call.
  const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    // closed_ is checked before and after the SSL call, so a Close during the call ends the loop
    // instead of another wait.
    if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
    int r, e;
    {
      // The lock covers only the SSL call and SSL_get_error and is released before any wait, so
      // writers can use the SSL meanwhile.
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      r = SSL_read(ssl_, data, want);
      if (r > 0) return static_cast<std::size_t>(r);
      e = SSL_get_error(ssl_, r);
    }
    if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
    switch (e) {
      case SSL_ERROR_WANT_READ:
        if (Error err = WaitFd(fd_.get(), POLLIN, nullptr)) return err;
        continue;
      // Reading can require OpenSSL to write first, so the wait is for writability.
      case SSL_ERROR_WANT_WRITE:
        if (Error err = WaitFd(fd_.get(), POLLOUT, nullptr)) return err;
        continue;
      // The peer sent close_notify.
      case SSL_ERROR_ZERO_RETURN:
        return ErrEndOfStream();
      case SSL_ERROR_SYSCALL:
        // errno 0 means end of file without close_notify. This is treated like a reset, as an
        // ordinary end of stream.
        if (errno == 0 || errno == ECONNRESET) return ErrEndOfStream();
        return NewError(fmt::format("read tls {}->{}: {}", local_, remote_, ErrnoText(errno)));
      default:
        // OpenSSL 3 reports a peer that vanished without close_notify as an SSL error.
        return NewError(fmt::format("read tls {}->{}: {}", local_, remote_, OpenSslErrors()));
    }
  }
}

Error TlsStream::WriteAll(const char* data, std::size_t size) {
  // write_mu_ is held for the whole call so two writers' bytes never interleave. ssl_mu_ is taken
  // inside it for each call, always in that order; Read takes only ssl_mu_.
  std::lock_guard writer(write_mu_);
  while (size > 0) {
    if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
    // Same int clamp as in Read. For example, chunk 100 with r = 40 moves data on by 40 and leaves
    // size 60.
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    int r, e;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      r = SSL_write(ssl_, data, chunk);
      // SSL_get_error is read under the same lock, right after SSL_write, so no other thread's SSL
      // call comes between them.
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r > 0) {
      data += r;
      size -= static_cast<std::size_t>(r);
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) return ErrConnClosed();
    if (e == SSL_ERROR_WANT_WRITE) {
      if (Error err = WaitFd(fd_.get(), POLLOUT, nullptr)) return err;
      continue;
    }
    if (e == SSL_ERROR_WANT_READ) {
      // The reader thread consumes incoming records; give it a moment rather than
      // competing for them.
      const auto soon = Clock::now() + std::chrono::milliseconds(5);
      (void)WaitFd(fd_.get(), POLLIN, &soon);
      // The wait's result is ignored; after at most about 5 ms, SSL_write is retried whether or
      // not data arrived.
      continue;
    }
    // A nonzero errno gives the system's text; otherwise the OpenSSL queue is reported.
    if (e == SSL_ERROR_SYSCALL && errno != 0) {
      return NewError(fmt::format("write tls {}->{}: {}", local_, remote_, ErrnoText(errno)));
    }
    return NewError(fmt::format("write tls {}->{}: {}", local_, remote_, OpenSslErrors()));
  }
  return {};
}

Error TlsStream::Close() {
  // exchange lets only the first Close act; every later call returns ErrConnClosed.
  if (closed_.exchange(true)) return ErrConnClosed();
  {
    // Best effort close_notify; the socket is non-blocking so this never waits.
    std::lock_guard lock(ssl_mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

}  // namespace nvkitcore
