/*
 * Appends the certificate-skip option to the host only when the check is skipped.
 */
#include "backup/norvelle/conn_str.h"

namespace backup::norvelle {

std::string ServiceConnStr(const std::string& host, bool tls_skip_verify) {
  return tls_skip_verify ? host + "?tls_skip_verify=true" : host;
}

}  // namespace backup::norvelle
