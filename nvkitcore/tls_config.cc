/*
 * Copies TLS client settings, giving default empty settings for a null pointer.
 */
#include "nvkitcore/tls_config.h"

namespace nvkitcore {

std::shared_ptr<TlsConfig> CloneTlsConfig(const TlsConfig* config) {
  if (config == nullptr) return std::make_shared<TlsConfig>();
  return std::make_shared<TlsConfig>(*config);
}

}  // namespace nvkitcore
