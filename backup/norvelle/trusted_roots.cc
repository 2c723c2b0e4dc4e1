/*
 * Turns the run's CA text into one set of parsed certificates, shared read-only, and installs it
 * as the root set of each agent configuration whose connection string asked for TLS.
 */
#include "backup/norvelle/trusted_roots.h"

#include "nvkitcore/tls_settings.h"

namespace backup::norvelle {

utils::Result<std::shared_ptr<const TrustedRoots>> TrustedRoots::Of(
    const utils::TlsClientConfig* tls) {
  // No settings or no CA text is a success with a null pointer, meaning the system's roots. Only
  // text that fails to parse is an error.
  if (tls == nullptr || tls->root_cas_pem.empty()) return std::shared_ptr<const TrustedRoots>();
  auto certs = nvkitcore::CertPoolFromPem(tls->root_cas_pem);
  if (!certs.ok()) return certs.error();
  return std::shared_ptr<const TrustedRoots>(std::make_shared<TrustedRoots>(std::move(*certs)));
}

void TrustedRoots::ApplyTo(nvkitcore::AgentConfig& config) const {
  // A configuration without TLS has no TlsConfig and is left alone. Assignment replaces any roots
  // already there.
  if (config.TlsConfig) config.TlsConfig->RootCAs = certs_;
}

}  // namespace backup::norvelle
