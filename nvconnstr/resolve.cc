/*
 * Turns a parsed ConnSpec into data-server and HTTP host lists. The scheme picks the default ports
 * and TLS, and a lone port-less host under a data scheme is first tried as an SRV name. Otherwise
 * each address maps to default or explicit endpoints.
 */
#include "nvconnstr/resolve.h"

namespace nvconnstr {
namespace {

using backup::utils::NewError;
using backup::utils::Result;

struct SchemeRow {
  std::int64_t default_port;
  bool explicit_scheme;
  bool kv_family;
  bool tls;
};

bool LookUpScheme(std::string_view scheme, SchemeRow& row) {
  if (scheme.empty()) {
    row = {kHttpPort, false, false, false};
  } else if (scheme == "http") {
    row = {kHttpPort, true, false, false};
  } else if (scheme == "norvelle") {
    row = {kMemdPort, true, true, false};
  } else if (scheme == "norvelles") {
    row = {kMemdSslPort, true, true, true};
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<ResolvedConnSpec> Resolve(const ConnSpec& spec, const SrvResolver& resolver) {
  SchemeRow row;
  if (!LookUpScheme(spec.Scheme, row)) return NewError("bad scheme");

  ResolvedConnSpec out;
  out.UseSsl = row.tls;
  out.Bucket = spec.Bucket;
  out.Options = spec.Options;

  // A failed lookup or an empty answer is not an error; resolution falls back to the written
  // address.
  if (row.kv_family && spec.Addresses.size() == 1 && spec.Addresses[0].Port == -1) {
    Result<std::vector<SrvRecord>> records =
        resolver.LookupSrv(spec.Scheme, "tcp", spec.Addresses[0].Host);
    if (records.ok() && !records->empty()) {
      for (const SrvRecord& record : *records) {
        out.MemdHosts.push_back({record.Target, record.Port});
      }
      return out;
    }
  }

  if (spec.Addresses.empty()) {
    // With TLS only the secure data port is used and no HTTP host is added.
    if (row.tls) {
      out.MemdHosts.push_back({"127.0.0.1", kMemdSslPort});
    } else {
      out.MemdHosts.push_back({"127.0.0.1", kMemdPort});
      out.HttpHosts.push_back({"127.0.0.1", kHttpPort});
    }
    return out;
  }

  for (const Address& address : spec.Addresses) {
    // Without a scheme, a port other than kHttpPort is refused; 0 and -1 pass because they are not
    // above 0.
    if (!row.explicit_scheme && address.Port > 0 && address.Port != kHttpPort) {
      return NewError("Ambiguous port without scheme");
    }
    if (row.kv_family && address.Port == kHttpPort) {
      return NewError(
          "norvelle://host:8091 not supported for norvelle:// scheme. Use norvelle://host");
    }
    if (address.Port <= 0 || address.Port == row.default_port || address.Port == kHttpPort) {
      if (row.tls) {
        out.MemdHosts.push_back({address.Host, kMemdSslPort});
      } else {
        out.MemdHosts.push_back({address.Host, kMemdPort});
        out.HttpHosts.push_back({address.Host, kHttpPort});
      }
    } else if (row.kv_family) {
      out.MemdHosts.push_back(address);
    } else {
      out.HttpHosts.push_back(address);
    }
  }
  return out;
}

}  // namespace nvconnstr
