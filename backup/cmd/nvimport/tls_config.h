#pragma once

#include <optional>
#include <string>

#include "backup/utils/error.h"
#include "backup/utils/file.h"
#include "backup/utils/result.h"
#include "backup/utils/tls_client_config.h"

namespace nvimport {

// A command-line value that cannot be used; its text is "Invalid parameter error, <msg>".
class InvalidParameterError final : public backup::utils::ErrorObject {
 public:
  explicit InvalidParameterError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return "Invalid parameter error, " + msg_; }
  const std::string& msg() const { return msg_; }

 private:
  std::string msg_;
};

using backup::utils::kMaxCaFileBytes;

// The run's TLS settings from --cacert and --no-ssl-verify. Neither flag: no
// settings (the system's roots, verified). A CA file, read once and at most
// kMaxCaFileBytes of it (a larger one is refused), becomes the only trusted
// roots; --no-ssl-verify switches verification off in every case. `ca_file`,
// when given, takes the CA file's descriptor, still open, also when the file
// is refused for its size or content.
backup::utils::Result<std::optional<backup::utils::TlsClientConfig>> GetTLSConfig(
    const std::string& path, bool no_tls_verify, backup::utils::File* ca_file = nullptr);

}  // namespace nvimport
