#pragma once

#include <cstddef>
#include <string>

namespace backup::utils {

// The most bytes a CA file (--cacert) may hold. Every root a public system
// trusts fits in about 220 KB of PEM (some 150 certificates); 4 MiB holds
// nearly twenty times that, room for any private bundle, while a file that
// is no bundle (a disk image, a device that never ends) costs a run no more
// than this before it is refused.
inline constexpr size_t kMaxCaFileBytes = size_t{4} << 20;

// TLS client settings of a run's connections: whether to skip verifying the
// server, and the trusted roots as PEM text (empty: the system's roots), the
// certificates of the CA file read once.
struct TlsClientConfig {
  bool insecure_skip_verify = false;
  std::string root_cas_pem;
  int root_ca_count = 0;
};

}  // namespace backup::utils
