#include "nvkitcore/tls_settings.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "nvkitcore/certs_for_test.h"
#include "nvkitcore/errors.h"

namespace nvkitcore {
namespace {

// Handshakes over a socket pair: no network, but the real verification path.
class TlsHandshakeTest : public ::testing::Test {
 protected:
  TlsHandshakeTest() {
    // A side that gives up closes its end while the other still writes.
    signal(SIGPIPE, SIG_IGN);
    ca_key_ = MakeKey();
    ca_ = MakeCert("test root", "", ca_key_.get(), nullptr, nullptr, true);
    other_key_ = MakeKey();
    other_ca_ = MakeCert("other root", "", other_key_.get(), nullptr, nullptr, true);
    server_key_ = MakeKey();
    server_ = MakeCert("node", "DNS:node.example,IP:127.0.0.1", server_key_.get(), ca_.get(),
                       ca_key_.get(), false);
    client_key_ = MakeKey();
    client_ = MakeCert("client", "", client_key_.get(), ca_.get(), ca_key_.get(), false);
  }

  // True when both sides complete the handshake. `verify_result` receives the client's
  // verdict on the server's certificate.
  bool Handshake(const TlsSettings& settings, const std::string& host,
                 bool require_client_cert = false, long* verify_result = nullptr) {
    // fds[1] is the server's end and fds[0] the client's.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    bool server_ok = false;
    std::thread server([&] {
      // The server checks client certificates only when asked. SSL_VERIFY_FAIL_IF_NO_PEER_CERT
      // then turns a missing client certificate into a failed handshake.
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx, server_.get());
      SSL_CTX_use_PrivateKey(ctx, server_key_.get());
      if (require_client_cert) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca_.get());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fds[1]);
      // server_ok is written on the server thread and read only after join(), which orders the
      // two.
      server_ok = SSL_accept(ssl) == 1;
      if (server_ok) {
        char byte;
        // In TLS 1.3 the client's SSL_connect can succeed before the server has judged the
        // client's certificate. Requiring the server to read the byte 'x' makes the server's own
        // verdict count.
        server_ok = SSL_read(ssl, &byte, 1) == 1 && byte == 'x';
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      // Closing the server's end lets a client still waiting in SSL_connect return.
      shutdown(fds[1], SHUT_RDWR);
    });
    bool client_ok = false;
    auto ctx = NewClientSslContext(settings);
    EXPECT_TRUE(ctx.ok());
    if (ctx.ok()) {
      SSL* ssl = SSL_new(ctx->get());
      // An Error tests true when it holds a failure, so this expects the name to be accepted.
      EXPECT_FALSE(SetSslPeerName(ssl, host));
      SSL_set_fd(ssl, fds[0]);
      client_ok = SSL_connect(ssl) == 1 && SSL_write(ssl, "x", 1) == 1;
      if (verify_result) *verify_result = SSL_get_verify_result(ssl);
      SSL_free(ssl);
    }
    // Lets a server still in SSL_accept or SSL_read return when the client gave up early, so
    // join() can finish.
    shutdown(fds[0], SHUT_RDWR);
    server.join();
    close(fds[0]);
    close(fds[1]);
    // Empties this thread's OpenSSL error queue so a later handshake starts clean.
    ERR_clear_error();
    return client_ok && server_ok;
  }

  TlsSettings Trusting(std::shared_ptr<X509> root) {
    TlsSettings settings;
    settings.RootCAs.push_back(std::move(root));
    return settings;
  }

  std::shared_ptr<EVP_PKEY> ca_key_, other_key_, server_key_, client_key_;
  std::shared_ptr<X509> ca_, other_ca_, server_, client_;
};

// "[::1]" loses its brackets but is not among the certificate's addresses, and other_ca_ did not
// sign the server certificate; both cases fail.
TEST_F(TlsHandshakeTest, VerifiesAgainstTheGivenRootsAndName) {
  EXPECT_TRUE(Handshake(Trusting(ca_), "node.example"));
  EXPECT_TRUE(Handshake(Trusting(ca_), "127.0.0.1"));
  EXPECT_FALSE(Handshake(Trusting(ca_), "other.example"));
  EXPECT_FALSE(Handshake(Trusting(ca_), "[::1]"));
  EXPECT_FALSE(Handshake(Trusting(other_ca_), "node.example"));
}

TEST_F(TlsHandshakeTest, NoRootsMeansSystemRootsNotNoCheck) {
  // The server answers and shows its certificate; the system's roots do not know who
  // issued it, and that is why the handshake fails.
  long verify = X509_V_OK;
  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY shows that verification ran against the system
  // roots and found no issuer, rather than the server failing to answer.
  EXPECT_FALSE(Handshake(TlsSettings{}, "node.example", false, &verify));
  EXPECT_EQ(verify, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
      << X509_verify_cert_error_string(verify);
  // The same server with its root given.
  EXPECT_TRUE(Handshake(Trusting(ca_), "node.example", false, &verify));
  EXPECT_EQ(verify, X509_V_OK);
}

TEST_F(TlsHandshakeTest, SkipVerifyIsExplicit) {
  TlsSettings settings;
  settings.InsecureSkipVerify = true;
  // Both an unknown root and a host the certificate does not name pass when verification is
  // skipped.
  EXPECT_TRUE(Handshake(settings, "anything.example"));
}

TEST_F(TlsHandshakeTest, PresentsTheClientCertificate) {
  TlsSettings settings = Trusting(ca_);
  // Without a client certificate, the server's SSL_VERIFY_FAIL_IF_NO_PEER_CERT rejects the
  // handshake.
  EXPECT_FALSE(Handshake(settings, "node.example", /*require_client_cert=*/true));
  settings.ClientCertChain = {client_};
  settings.ClientKey = client_key_;
  EXPECT_TRUE(Handshake(settings, "node.example", /*require_client_cert=*/true));
}

TEST_F(TlsHandshakeTest, ConnectionLayerFormCarriesEverything) {
  TlsSettings settings = Trusting(ca_);
  settings.ClientCertChain = {client_};
  settings.ClientKey = client_key_;
  std::shared_ptr<TlsConfig> conn = ToConnTlsConfig(settings, "node.example");
  ASSERT_EQ(conn->root_ca_pems.size(), 1u);
  // Equality with ToPem means CertPem writes the same encoding.
  EXPECT_EQ(conn->root_ca_pems[0], ToPem(ca_.get()));
  EXPECT_EQ(conn->client_cert_pem, ToPem(client_.get()));
  EXPECT_NE(conn->client_key_pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(conn->insecure_skip_verify);
  EXPECT_EQ(conn->server_name, "node.example");
  settings.InsecureSkipVerify = true;
  EXPECT_TRUE(ToConnTlsConfig(settings, "h")->insecure_skip_verify);
}

TEST(LoadCertPoolTest, ReadsEveryCertificateAndRefusesNone) {
  TempDir dir;
  auto key = MakeKey();
  auto a = MakeCert("a", "", key.get(), nullptr, nullptr, true);
  auto b = MakeCert("b", "", key.get(), nullptr, nullptr, true);
  // The file holds certificate a, a key and certificate b; the key block is skipped, so two
  // certificates are expected in that order.
  std::string path =
      dir.Write("two.pem", ToPem(a.get()) + "\n" + ToPem(key.get()) + ToPem(b.get()));
  auto pool = LoadCertPool(path);
  ASSERT_TRUE(pool.ok());
  ASSERT_EQ(pool->size(), 2u);
  EXPECT_EQ(X509_cmp((*pool)[0].get(), a.get()), 0);
  EXPECT_EQ(X509_cmp((*pool)[1].get(), b.get()), 0);
  // A file with only a key and an empty file both fail with ErrInvalidCert.
  EXPECT_EQ(LoadCertPool(dir.Write("key.pem", ToPem(key.get()))).error(), ErrInvalidCert());
  EXPECT_EQ(LoadCertPool(dir.Write("empty.pem", "")).error(), ErrInvalidCert());
}

}  // namespace
}  // namespace nvkitcore
