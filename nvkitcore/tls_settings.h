#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/result.h"
#include "nvkitcore/tls_config.h"

namespace nvkitcore {

// TLS client settings of an agent's connections. A plain value: the loaded
// certificates and key are immutable and shared by every copy.
//
// Server certificates are always verified, with host-name checks, unless
// InsecureSkipVerify is set: against RootCAs when it holds any, otherwise
// against the system's trusted roots.
struct TlsSettings {
  std::vector<std::shared_ptr<X509>> RootCAs;
  // The client certificate chain (leaf first) and its key; both empty when
  // the client presents none.
  std::vector<std::shared_ptr<X509>> ClientCertChain;
  std::shared_ptr<EVP_PKEY> ClientKey;
  bool InsecureSkipVerify = false;
};

// Every certificate of PEM text, in order; blocks that are not certificates
// are skipped. Fails with ErrInvalidCert() when the text holds no certificate.
backup::utils::Result<std::vector<std::shared_ptr<X509>>> CertPoolFromPem(std::string_view pem);

// The same of a PEM file; fails with the file's read error too.
backup::utils::Result<std::vector<std::shared_ptr<X509>>> LoadCertPool(const std::string& path);

// A client certificate chain and its private key from two PEM files.
struct KeyPair {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};
backup::utils::Result<KeyPair> LoadX509KeyPair(const std::string& cert_path,
                                               const std::string& key_path);

// A client context for these settings (TLS 1.2 or newer, peer verification as
// described above). Build it once per agent and share it between connections.
backup::utils::Result<std::shared_ptr<SSL_CTX>> NewClientSslContext(const TlsSettings& settings);

// Per connection, before the handshake: the name sent in SNI and the name (or
// IP address) the server's certificate must match. `host` may be a bracketed
// IPv6 literal.
backup::utils::Error SetSslPeerName(SSL* ssl, std::string_view host);

// The same settings in the connection layer's form (PEM texts), for a KV
// connection to `server_name`.
std::shared_ptr<TlsConfig> ToConnTlsConfig(const TlsSettings& settings,
                                           const std::string& server_name);

}  // namespace nvkitcore
