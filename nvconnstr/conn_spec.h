#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/result.h"

namespace nvconnstr {

// One host of a connection string. An IPv6 literal keeps its brackets in Host.
struct Address {
  std::string Host;
  std::int64_t Port = -1;  // -1: the string gives none

  friend bool operator==(const Address&, const Address&) = default;
};

using OptionMap = std::map<std::string, std::vector<std::string>>;

// A parsed connection string: where to start, which bucket, which options.
// A plain value; safe to copy and share.
struct ConnSpec {
  std::string Scheme;  // as written; empty when the string has none
  std::vector<Address> Addresses;
  std::string Bucket;  // URL-decoded
  // Every value of a repeated option, in order; absent when the string has no
  // options part.
  std::optional<OptionMap> Options;

  // The connection string rebuilt: options sorted by name and escaped, the
  // bucket as stored.
  std::string String() const;
};

// Parses a connection string byte-wise:
// [scheme://][user[:pass]@]host[:port][,;host[:port]...][/bucket][?options].
// A user name and password before "@" are ignored. Any text parses; errors are
// a scheme other than "http", "norvelle" or "norvelles" ("bad scheme"), a port
// beyond 64 bits, and bad escapes in the bucket or the options.
backup::utils::Result<ConnSpec> Parse(std::string_view text);

}  // namespace nvconnstr
