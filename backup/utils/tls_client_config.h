#pragma once

#include <string>

namespace backup::utils {

// TLS client settings for the REST client: whether to skip verifying the
// server, and the trusted roots as PEM text (empty: the system's roots).
struct TlsClientConfig {
  bool insecure_skip_verify = false;
  std::string root_cas_pem;
  int root_ca_count = 0;
};

}  // namespace backup::utils
