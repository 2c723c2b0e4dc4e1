/*
 * Turns PEM files into shared OpenSSL certificate and key objects, builds a client SSL_CTX from
 * TlsSettings, sets the peer name each connection must verify, and converts TlsSettings back into
 * PEM text as a TlsConfig for the connection layer. Loading goes ReadFile, then CertsFromPem,
 * which both CertPoolFromPem and LoadX509KeyPair use. Every certificate and key is held in a
 * shared_ptr with OpenSSL's free function, so copies of TlsSettings share the objects.
 * NewClientSslContext is built once, and SetSslPeerName is called on each SSL before its
 * handshake. After each OpenSSL failure the thread's error queue is emptied so later checks do not
 * see stale entries.
 */
#include "nvkitcore/tls_settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nvkitcore/errors.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using backup::utils::NewError;
using backup::utils::Result;

// Appends the text of the oldest queued OpenSSL error to `what`, then empties the whole queue.
// With nothing queued, `what` is returned alone. The text is cut to fit the 256-byte buffer.
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return fmt::format("{}: {}", what, text);
}

// Reads the whole file in binary mode, so bytes come back untranslated. The errno text is added
// when opening or reading fails.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return NewError(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  // bad() reports an unrecoverable read error; reaching the end of the file does not set it.
  if (in.bad()) return NewError(fmt::format("read {}: {}", path, std::strerror(errno)));
  return out.str();
}

// Lets unique_ptr free a BIO with BIO_free.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Takes ownership of `cert`; X509_free runs when the last shared_ptr is dropped.
std::shared_ptr<X509> Share(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

// Every CERTIFICATE block of PEM text that parses, in order.
std::vector<std::shared_ptr<X509>> CertsFromPem(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> certs;
  // A read-only memory BIO over `pem`'s bytes without copying them, so `pem` must outlive the
  // loop, which it does here.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each call yields one block's type name, headers and decoded bytes. Any failure, including
    // reaching the end of the text, ends the loop. For text holding a certificate, a key and a
    // certificate, the key block is read and skipped, which gives two certificates.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      // d2i_X509 advances `p`. A CERTIFICATE block whose DER does not parse is left out without an
      // error.
      if (X509* cert = d2i_X509(nullptr, &p, len)) certs.push_back(Share(cert));
    }
    // PEM_read_bio allocates all three buffers for every block it reads, whatever its type, so
    // each pass frees them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return certs;
}

}  // namespace

// Empty text, or text with only non-certificate blocks such as keys, yields ErrInvalidCert.
Result<std::vector<std::shared_ptr<X509>>> CertPoolFromPem(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> certs = CertsFromPem(pem);
  if (certs.empty()) return ErrInvalidCert();
  return certs;
}

Result<std::vector<std::shared_ptr<X509>>> LoadCertPool(const std::string& path) {
  Result<std::string> pem = ReadFile(path);
  if (!pem.ok()) return pem.error();
  return CertPoolFromPem(*pem);
}

// Both files are read before anything is parsed. The chain keeps every certificate of the
// certificate file in order, and the key is checked only against the first of them, which is taken
// as the leaf.
Result<KeyPair> LoadX509KeyPair(const std::string& cert_path, const std::string& key_path) {
  Result<std::string> cert_pem = ReadFile(cert_path);
  if (!cert_pem.ok()) return cert_pem.error();
  Result<std::string> key_pem = ReadFile(key_path);
  if (!key_pem.ok()) return key_pem.error();
  KeyPair pair;
  pair.chain = CertsFromPem(*cert_pem);
  if (pair.chain.empty()) return NewError("tls: failed to find any PEM data in certificate input");
  BioPtr bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  // Reads the first private key block of the key file. No password callback is passed.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return NewError("tls: failed to find any PEM data in key input");
  }
  pair.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  // Compares the key with the public key of chain.front(). A mismatch returns an error even though
  // both files parsed.
  if (X509_check_private_key(pair.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  return pair;
}

Result<std::shared_ptr<SSL_CTX>> NewClientSslContext(const TlsSettings& settings) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return NewError(OpenSslError("tls: cannot create context"));
  // A server that offers only TLS 1.0 or 1.1 fails the handshake.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (settings.InsecureSkipVerify) {
    // The verify result is not acted on, so neither an unknown issuer nor the host checks set
    // later by SetSslPeerName stop the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    // On a client, SSL_VERIFY_PEER aborts the handshake when the server's chain or name fails
    // verification.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (settings.RootCAs.empty()) {
      // Loads OpenSSL's default CA file and directory; when a pool is given, these are not loaded.
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return NewError(OpenSslError("tls: cannot load the system's trusted roots"));
      }
    } else {
      // The store belongs to ctx. X509_STORE_add_cert takes its own reference, so the settings
      // keep theirs.
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      for (const auto& cert : settings.RootCAs) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
          // The same certificate twice in the pool is not a failure.
          ERR_clear_error();
        }
      }
    }
  }
  // A client certificate is used only when both the chain and the key are present; either one
  // alone is ignored without an error.
  if (!settings.ClientCertChain.empty() && settings.ClientKey) {
    if (SSL_CTX_use_certificate(ctx.get(), settings.ClientCertChain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), settings.ClientKey.get()) != 1) {
      return NewError(OpenSslError("tls: cannot use the client certificate"));
    }
    // Index 0 is the leaf set above. The rest are sent as intermediates, and add1 takes its own
    // reference to each.
    for (size_t i = 1; i < settings.ClientCertChain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx.get(), settings.ClientCertChain[i].get()) != 1) {
        return NewError(OpenSslError("tls: cannot use the client certificate chain"));
      }
    }
  }
  return ctx;
}

namespace {

// PEM text of one certificate. The memory BIO's bytes are copied into the string before the BIO is
// freed.
std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The key is written unencrypted, since no cipher is given.
std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// Each root becomes its own PEM string, while the client chain is joined into one string, leaf
// first. A two-certificate chain gives client_cert_pem with two CERTIFICATE blocks, followed by
// the key as a separate PEM.
std::shared_ptr<TlsConfig> ToConnTlsConfig(const TlsSettings& settings,
                                           const std::string& server_name) {
  auto config = std::make_shared<TlsConfig>();
  for (const auto& cert : settings.RootCAs) config->root_ca_pems.push_back(CertPem(cert.get()));
  config->insecure_skip_verify = settings.InsecureSkipVerify;
  // The same condition as in NewClientSslContext, so both forms present a client certificate in
  // the same cases.
  if (!settings.ClientCertChain.empty() && settings.ClientKey) {
    for (const auto& cert : settings.ClientCertChain)
      config->client_cert_pem += CertPem(cert.get());
    config->client_key_pem = KeyPem(settings.ClientKey.get());
  }
  config->server_name = server_name;
  return config;
}

// Host names get SNI plus a name check. IP literals get only an address check, since SNI carries
// names only.
Error SetSslPeerName(SSL* ssl, std::string_view host) {
  std::string name(host);
  // Strips the brackets of an IPv6 literal: "[::1]" becomes "::1", which then parses as an
  // address.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  unsigned char buf[sizeof(struct in6_addr)];
  // The buffer is sized for IPv6, which also fits IPv4; only the parse result is used.
  bool is_ip =
      inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return NewError(OpenSslError("tls: cannot set the server address to verify"));
    }
    return Error();
  }
  // Rejects certificate names whose wildcard is only part of a label, such as "w*.example".
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return NewError(OpenSslError("tls: cannot set the server name to verify"));
  }
  return Error();
}

}  // namespace nvkitcore
