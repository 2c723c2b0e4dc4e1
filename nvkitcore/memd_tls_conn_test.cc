// KV connections over TLS: verification against the given roots and name, and one reader
// blocked for data never holding up writers on the same connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/utils/eventually_for_test.h"
#include "nvkitcore/certs_for_test.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_conn.h"
#include "nvkitcore/tls_stream.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using Clock = std::chrono::steady_clock;

// A TLS peer on a loopback port: accepts one connection at a time and answers every
// request packet with its key as the value. Stops and joins in the destructor.
class TlsEchoPeer {
 public:
  // The constructor sets up a TLS server context with the given certificate and key, then listens
  // on a loopback socket.
  TlsEchoPeer(X509* cert, EVP_PKEY* key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the value-initialised address, so bind takes any free loopback
    // port; getsockname reads back which one for Address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once ctx_, listen_fd_ and port_ are set, because Run reads them.
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ ends Run's loop within one 20 ms poll. Shutting down the accepted socket makes a Serve
  // blocked in SSL_read fail, so the join does not wait for the client to hang up. conn_fd_ is
  // read under mu_ because Run sets and clears it.
  ~TlsEchoPeer() {
    stop_.store(true);
    {
      std::lock_guard lock(mu_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  // SSL_read may return fewer bytes than asked for, so this loops until n bytes have arrived. It
  // returns false on close or error (r <= 0), which ends Serve.
  static bool ReadFull(SSL* ssl, char* out, std::size_t n) {
    while (n > 0) {
      const int r = SSL_read(ssl, out, static_cast<int>(n));
      if (r <= 0) return false;
      out += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Serve answers packets one at a time and in order. It reads the fixed-size header, then
  // body_len bytes, decodes the whole packet and writes a reply with the same opcode and opaque.
  // It stops at the first read, parse, decode or write failure.
  void Serve(SSL* ssl) {
    for (;;) {
      std::string header(kMemdHeaderSize, '\0');
      if (!ReadFull(ssl, header.data(), header.size())) return;
      MemdHeader h;
      // A true result from ParseMemdHeader, and likewise from DecodeMemdPacket below, stops
      // serving this connection.
      if (ParseMemdHeader(reinterpret_cast<const std::uint8_t*>(header.data()), h)) return;
      std::string body(h.body_len, '\0');
      if (!ReadFull(ssl, body.data(), body.size())) return;
      MemdPacket request;
      std::size_t used = 0;
      if (DecodeMemdPacket(header + body, request, used)) return;
      MemdPacket reply;
      reply.magic = kResMagic;
      reply.opcode = request.opcode;
      reply.opaque = request.opaque;
      // The echo: the reply value is the request key, which the writers test compares against.
      reply.value = request.key;
      std::string wire;
      AppendMemdPacket(reply, wire);
      if (SSL_write(ssl, wire.data(), static_cast<int>(wire.size())) <= 0) return;
    }
  }
  // Polls with a 20 ms timeout instead of blocking in accept, so stop_ is seen at least that
  // often. Only one connection is served at a time; the next accept waits until Serve returns.
  void Run() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the handshake, so a connection the client drops during certificate
      // verification still counts.
      accepted_.fetch_add(1);
      {
        std::lock_guard lock(mu_);
        conn_fd_ = fd;
      }
      SSL* ssl = SSL_new(ctx_);
      BIO* bio = NewNoSigpipeSocketBio(fd);
      SSL_set_bio(ssl, bio, bio);
      if (SSL_accept(ssl) == 1) Serve(ssl);
      // SSL_free also releases the BIO attached by SSL_set_bio; the descriptor itself is closed
      // separately below.
      SSL_free(ssl);
      {
        std::lock_guard lock(mu_);
        conn_fd_ = -1;
      }
      ::close(fd);
    }
  }

  SSL_CTX* ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  // The socket being served, or -1; shared with the destructor and so guarded by mu_.
  int conn_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Each test gets a fresh chain: a CA, an unrelated CA, and a node certificate signed by the CA
// with the names node.example and 127.0.0.1. A peer presents that certificate. peer_ is declared
// last, so it is built after the certificates and destroyed before them.
class MemdTlsConnTest : public ::testing::Test {
 protected:
  MemdTlsConnTest()
      : ca_key_(MakeKey()),
        ca_(MakeCert("kv root", "", ca_key_.get(), nullptr, nullptr, true)),
        other_key_(MakeKey()),
        other_ca_(MakeCert("other root", "", other_key_.get(), nullptr, nullptr, true)),
        server_key_(MakeKey()),
        server_(MakeCert("node", "DNS:node.example,IP:127.0.0.1", server_key_.get(), ca_.get(),
                         ca_key_.get(), false)),
        peer_(server_.get(), server_key_.get()) {}

  // The config trusts only the given root, as PEM, and checks the given server name.
  TlsConfig Trusting(X509* root, const std::string& name) {
    TlsConfig config;
    config.root_ca_pems = {ToPem(root)};
    config.server_name = name;
    return config;
  }
  backup::utils::Result<std::shared_ptr<MemdConn>> Dial(const TlsConfig& config) {
    return DialMemdConn(peer_.Address(), &config, Clock::now() + backup::utils::kTestPatience);
  }

  std::shared_ptr<EVP_PKEY> ca_key_;
  std::shared_ptr<X509> ca_;
  std::shared_ptr<EVP_PKEY> other_key_;
  std::shared_ptr<X509> other_ca_;
  std::shared_ptr<EVP_PKEY> server_key_;
  std::shared_ptr<X509> server_;
  TlsEchoPeer peer_;
};

// Each case dials a fresh connection. A name mismatch and an unknown root must fail; skipping
// verification lets the unknown root through.
TEST_F(MemdTlsConnTest, VerificationOutcomes) {
  struct Case {
    const char* what;
    X509* root;
    std::string name;
    bool skip_verify;
    bool ok;
  } cases[] = {
      {"right root, IP name", ca_.get(), "127.0.0.1", false, true},
      {"right root, DNS name", ca_.get(), "node.example", false, true},
      {"right root, wrong name", ca_.get(), "other.example", false, false},
      {"unknown root", other_ca_.get(), "127.0.0.1", false, false},
      {"unknown root, verification skipped", other_ca_.get(), "127.0.0.1", true, true},
  };
  for (const Case& c : cases) {
    TlsConfig config = Trusting(c.root, c.name);
    config.insecure_skip_verify = c.skip_verify;
    auto conn = Dial(config);
    // The error message is read only when the result is not ok.
    EXPECT_EQ(conn.ok(), c.ok) << c.what << ": " << (conn.ok() ? "" : conn.error().Message());
    if (conn.ok()) (*conn)->Close();
  }
}

// An empty root_ca_pems must fall back to the system's roots, not turn checking off. The peer's
// private CA is not among them, so the handshake fails on the issuer.
TEST_F(MemdTlsConnTest, NoRootsMeansSystemRootsNotNoCheck) {
  TlsConfig config;
  config.server_name = "127.0.0.1";
  auto conn = Dial(config);
  ASSERT_FALSE(conn.ok());
  // The peer took the connection and showed its certificate, whose issuer the system's
  // roots do not know.
  EXPECT_NE(conn.error().Message().find("unable to get local issuer certificate"),
            std::string::npos)
      << conn.error().Message();
  // Exactly one accept shows that the failure came from checking the certificate after connecting,
  // not from failing to connect.
  EXPECT_EQ(peer_.Accepted(), 1);
  // The same peer with its root given.
  auto trusted = Dial(Trusting(ca_.get(), "127.0.0.1"));
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  (*trusted)->Close();
}

// Four threads send 200 gets each (800 in all) over one TLS connection while the client's reader
// waits for replies. Every reply must echo its key, and all must arrive within kTestPatience.
TEST_F(MemdTlsConnTest, WritersAreNotHeldUpByAWaitingReader) {
  auto conn = Dial(Trusting(ca_.get(), "127.0.0.1"));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The client's reader thread sits in poll() for most of this test.
  auto client = MemdClient::New(nullptr, *conn);
  constexpr int kThreads = 4, kPerThread = 200;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, wrong = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        MemdPacket p;
        p.magic = kReqMagic;
        p.opcode = cmd::kGet;
        p.key = "tls-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = std::make_shared<MemdQRequest>(
            std::move(p), [&](const std::shared_ptr<MemdQResponse>& resp,
                              const std::shared_ptr<MemdQRequest>& req, const Error& err) {
              std::lock_guard lock(mu);
              // A transport error or a value other than the key counts as wrong. done counts every
              // callback, so the wait below ends either way; resp is not read when err is set.
              if (err || resp->packet.value != req->packet.key) ++wrong;
              ++done;
              cv.notify_all();
            });
        ASSERT_FALSE(client->SendRequest(r));
        // A 1 ms pause at i = 0, 50, 100 and 150 breaks the sends into bursts, so some sends start
        // while the reader is waiting in poll.
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& s : senders) s.join();
  {
    std::unique_lock lock(mu);
    // wait_for with a predicate returns false on timeout, which fails the test instead of hanging
    // it.
    ASSERT_TRUE(cv.wait_for(lock, backup::utils::kTestPatience,
                            [&] { return done == kThreads * kPerThread; }));
    EXPECT_EQ(wrong, 0);
  }
  // Close must return no error, and CloseNotify must then fire within the patience.
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(client->CloseNotify().WaitFor(backup::utils::kTestPatience));
}

}  // namespace
}  // namespace nvkitcore
