#include "backup/norvelle/conn_str.h"

#include "backup/utils/url.h"

namespace backup::norvelle {

std::string ServiceConnStr(const std::string& host, const std::string& cacert_file,
                           bool tls_skip_verify) {
  std::string connstr = host;
  char sep = '?';
  if (!cacert_file.empty()) {
    connstr += sep;
    connstr += "certpath=" + utils::QueryEscape(cacert_file);
    sep = '&';
  }
  if (tls_skip_verify) {
    connstr += sep;
    connstr += "tls_skip_verify=true";
  }
  return connstr;
}

}  // namespace backup::norvelle
