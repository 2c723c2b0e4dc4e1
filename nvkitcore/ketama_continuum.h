#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/error.h"

namespace nvkitcore {

// One point of the ketama ring: the server's position in the sorted KV server list and
// the point's place on the ring.
struct RouteKetamaContinuum {
  std::uint32_t index = 0;
  std::uint32_t point = 0;
};

// The first four bytes of the key's MD5 digest, little-endian: a key's place on the ring.
std::uint32_t KetamaHash(std::string_view key);

// The MD5 digest of `data`.
std::array<std::uint8_t, 16> Md5Digest(std::string_view data);

// KetamaContinuum is the hash ring of a ketama bucket: 160 points per server, in
// ascending point order. Built once before the routing table holding it is published
// and never changed afterwards, so any number of threads may search it at once.
class KetamaContinuum {
 public:
  KetamaContinuum() = default;
  explicit KetamaContinuum(std::vector<RouteKetamaContinuum> entries)
      : entries_(std::move(entries)) {}

  const std::vector<RouteKetamaContinuum>& entries() const { return entries_; }
  bool IsValid() const { return !entries_.empty(); }

  // The server owning `key`: the first point at or after the key's hash, wrapping to
  // the first point. An empty ring logs and gives server 0 with ErrCliInternalError.
  backup::utils::Error NodeByKey(std::string_view key, std::uint32_t* index) const;
  backup::utils::Error NodeByHash(std::uint32_t hash, std::uint32_t* index) const;

 private:
  std::vector<RouteKetamaContinuum> entries_;
};

// Sorts `servers` in ascending byte order in place (server numbers follow that order)
// and builds their ring.
KetamaContinuum NewKetamaContinuum(std::vector<std::string>& servers);

}  // namespace nvkitcore
