/*
 * Picks the server that owns a key the way a ketama client does: each server name is hashed into
 * points on a 32-bit ring, and a key goes to the first point at or after its own hash.
 */
#include "testing/cluster/ketama.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace testcluster {
namespace {

void Md5(std::string_view text, unsigned char out[16]) {
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
}

uint32_t LittleEndian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t KetamaHash(std::string_view text) {
  unsigned char digest[16];
  Md5(text, digest);
  return LittleEndian(digest);
}

int KetamaServerOf(std::vector<std::string> servers, std::string_view key) {
  if (servers.empty()) return -1;
  // The parameter is a copy, so sorting it only fixes the order in which the returned index counts
  // servers.
  std::sort(servers.begin(), servers.end());
  std::vector<std::pair<uint32_t, int>> points;
  points.reserve(servers.size() * 160);
  for (size_t s = 0; s < servers.size(); ++s) {
    for (int r = 0; r < 40; ++r) {
      unsigned char digest[16];
      Md5(servers[s] + "-" + std::to_string(r), digest);
      for (int g = 0; g < 4; ++g) points.emplace_back(LittleEndian(digest + 4 * g), s);
    }
  }
  std::sort(points.begin(), points.end());
  const uint32_t hash = KetamaHash(key);
  // The pair (hash, 0) orders before every point with an equal hash, so such a point still
  // matches. Equal points go to the lower server index.
  auto it = std::lower_bound(points.begin(), points.end(), std::make_pair(hash, 0));
  // A hash above every point wraps around to the smallest point.
  if (it == points.end()) it = points.begin();
  return it->second;
}

}  // namespace testcluster
