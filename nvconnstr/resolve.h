#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/result.h"
#include "nvconnstr/conn_spec.h"

namespace nvconnstr {

// Concrete bootstrap hosts: every address has a port.
struct ResolvedConnSpec {
  bool UseSsl = false;
  std::vector<Address> MemdHosts;  // KV (memcached protocol)
  std::vector<Address> HttpHosts;  // HTTP management
  std::string Bucket;
  std::optional<OptionMap> Options;
};

struct SrvRecord {
  std::string Target;
  std::uint16_t Port = 0;
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
};

// SrvResolver looks up DNS SRV records of "_<service>._<proto>.<name>" and
// returns them in the order to try them. Implementations must be safe to call
// from any thread.
class SrvResolver {
 public:
  virtual ~SrvResolver() = default;
  virtual backup::utils::Result<std::vector<SrvRecord>> LookupSrv(std::string_view service,
                                                                  std::string_view proto,
                                                                  std::string_view name) const = 0;
};

// The system's resolver (glibc, /etc/resolv.conf). Records come ordered by
// priority, and by weighted random choice within one priority (RFC 2782).
const SrvResolver& SystemSrvResolver();
// The same resolver asking only the DNS server at `ipv4`:`port` (one try, a
// one-second wait), for callers that name their server.
std::unique_ptr<SrvResolver> NewSrvResolverUsing(const std::string& ipv4, std::uint16_t port);

// Default ports of the schemes.
inline constexpr std::int64_t kHttpPort = 8091;
inline constexpr std::int64_t kMemdPort = 11210;
inline constexpr std::int64_t kMemdSslPort = 11207;

// Turns a parsed connection string into KV and HTTP host lists with their
// ports. A KV scheme with one host and no port first asks DNS for SRV records
// of that host (service = the scheme, protocol "tcp"); a failed or empty
// look-up falls back to the host itself. Fails with "bad scheme",
// "Ambiguous port without scheme" (no scheme, port other than 8091) or the
// 8091-under-a-KV-scheme text.
backup::utils::Result<ResolvedConnSpec> Resolve(const ConnSpec& spec,
                                                const SrvResolver& resolver = SystemSrvResolver());

}  // namespace nvconnstr
