#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nvkitcore {

// TLS client settings of a KV connection. A plain value: the agent keeps one and the
// connection bootstrap works on its own copy with the server name filled in.
struct TlsConfig {
  // PEM text of every trusted root certificate. Empty means the system's default roots.
  std::vector<std::string> root_ca_pems;
  // Skips certificate and host-name verification; only the user's explicit request sets it.
  bool insecure_skip_verify = false;
  // PEM text of the client certificate and its private key; both empty means none.
  std::string client_cert_pem;
  std::string client_key_pem;
  // The host the server's certificate must name (a DNS name or an IP address text).
  std::string server_name;
};

// A copy of `config`, or new empty settings when there is none.
std::shared_ptr<TlsConfig> CloneTlsConfig(const TlsConfig* config);

}  // namespace nvkitcore
