#pragma once
#include <string>

namespace backup::norvelle {

// The connection string the tools' KV agents and query client are given: `host`,
// then "tls_skip_verify=true" when the certificate check is to be skipped. The CA
// file is not named: its certificates, read once by the run, are handed to the
// agents themselves (TrustedRoots).
std::string ServiceConnStr(const std::string& host, bool tls_skip_verify);

}  // namespace backup::norvelle
