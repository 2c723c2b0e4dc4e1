#pragma once
#include <string>

namespace backup::norvelle {

// The connection string the tools' KV agents and query client are given: `host`,
// then "certpath=<CA file>" when one is given and "tls_skip_verify=true" when the
// certificate check is to be skipped. The CA path is query-escaped, so that no
// character of it can end the option or add another.
std::string ServiceConnStr(const std::string& host, const std::string& cacert_file,
                           bool tls_skip_verify);

}  // namespace backup::norvelle
