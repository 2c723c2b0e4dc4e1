/*
 * Builds a ketama ring. The servers are sorted, and each one is hashed with MD5 as
 * "server-repetition" for 40 repetitions. Each 16-byte digest yields four little-endian 32-bit
 * points, each tagged with the server's sorted position, so two servers give 320 points. A lookup
 * hashes the key from the first four digest bytes and binary-searches the sorted points.
 */
#include "nvkitcore/ketama_continuum.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"

namespace nvkitcore {

namespace {

constexpr int kRepetitionsPerServer = 40;  // 4 points each: 160 points per server

std::uint32_t LittleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::array<std::uint8_t, 16> Md5Digest(std::string_view data) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int len = 0;
  // EVP_Digest with MD5 cannot fail short of memory exhaustion; a zero digest then
  // still places the key somewhere on the ring.
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr);
  return digest;
}

std::uint32_t KetamaHash(std::string_view key) { return LittleEndian32(Md5Digest(key).data()); }

KetamaContinuum NewKetamaContinuum(std::vector<std::string>& servers) {
  // Sorting first makes the server numbers independent of the order in which the caller listed
  // them.
  std::sort(servers.begin(), servers.end());
  std::vector<RouteKetamaContinuum> points;
  points.reserve(servers.size() * kRepetitionsPerServer * 4);
  for (std::size_t s = 0; s < servers.size(); ++s) {
    for (int r = 0; r < kRepetitionsPerServer; ++r) {
      auto digest = Md5Digest(fmt::format("{}-{}", servers[s], r));
      for (int g = 0; g < 4; ++g) {
        points.push_back({static_cast<std::uint32_t>(s), LittleEndian32(digest.data() + g * 4)});
      }
    }
  }
  std::sort(points.begin(), points.end(),
            [](const RouteKetamaContinuum& a, const RouteKetamaContinuum& b) {
              return a.point < b.point;
            });
  return KetamaContinuum(std::move(points));
}

backup::utils::Error KetamaContinuum::NodeByHash(std::uint32_t hash, std::uint32_t* index) const {
  if (entries_.empty()) {
    LogErrorf("0-length ketama map!  Mapping to node 0.");
    *index = 0;
    return ErrCliInternalError();
  }
  // Finds the first point at or above the hash. With points 10, 20 and 30, hash 11 lands on 20,
  // and hash 20 lands on 20 itself.
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), hash,
                       [](const RouteKetamaContinuum& e, std::uint32_t h) { return e.point < h; });
  // Past the last point the search wraps around: with points 10, 20 and 30, hash 31 goes to the
  // point 10.
  if (it == entries_.end()) it = entries_.begin();
  *index = it->index;
  return backup::utils::Error();
}

backup::utils::Error KetamaContinuum::NodeByKey(std::string_view key, std::uint32_t* index) const {
  return NodeByHash(KetamaHash(key), index);
}

}  // namespace nvkitcore
