#pragma once

#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "backup/utils/result.h"
#include "backup/utils/tls_client_config.h"
#include "nvkitcore/agent_config.h"

namespace backup::norvelle {

// TrustedRoots is what a run's data-service and query-service connections trust
// in place of the system's roots: the certificates of the CA file that the run
// read once (--cacert), parsed once here and shared by every agent, so that no
// connection reads the file again. Immutable; any thread.
class TrustedRoots {
 public:
  // The roots of the run's TLS settings: none (nullptr) when they hold no CA
  // file. Fails with the parser's error when its text holds no certificate.
  static utils::Result<std::shared_ptr<const TrustedRoots>> Of(const utils::TlsClientConfig* tls);

  explicit TrustedRoots(std::vector<std::shared_ptr<X509>> certs) : certs_(std::move(certs)) {}

  // Makes them the only roots of `config`, filled from a connection string,
  // when its scheme asks for TLS.
  void ApplyTo(nvkitcore::AgentConfig& config) const;
  const std::vector<std::shared_ptr<X509>>& certs() const { return certs_; }

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// The roots a run's connections trust: nullptr for the system's.
using Roots = std::shared_ptr<const TrustedRoots>;

}  // namespace backup::norvelle
