/*
 * Checks key routing against independent references. VbucketMap hashing is compared with known
 * keys and a bitwise CRC-32, and its replica lookups are tried on odd maps. The ketama ring is
 * compared with known digests, a linear scan and hand-built boundaries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "nvkitcore/capturing_logger_for_test.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/ketama_continuum.h"
#include "nvkitcore/vbucket_map.h"

namespace nvkitcore {
namespace {

// A bitwise CRC-32 (reflected 0xEDB88320), kept apart from the table-driven one.
std::uint32_t ReferenceCrc32(std::string_view s) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only when a 1 is shifted out, without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Every partition holds only server 0, so only the partition count matters to VbucketByKey.
VbucketMap MapOf(std::size_t partitions) {
  return VbucketMap(std::vector<std::vector<int>>(partitions, std::vector<int>{0}), 0);
}

struct VbCase {
  const char* key;
  std::uint32_t hash;
  std::size_t partitions;
  std::uint16_t vb;
};

TEST(VbucketMapTest, KnownKeys) {
  // The vbucket is the hash modulo the partition count. 0x3524 is 13604, so 13604 % 1024 = 292 and
  // 13604 % 64 = 36; 0xF2B0 is 62128, so 62128 % 1024 = 688. With 65536 partitions the vbucket is
  // the hash itself.
  const VbCase cases[] = {
      {"abc", 0x3524, 1024, 292},       {"abc", 0x3524, 64, 36}, {"", 0, 1024, 0},
      {"doc-1", 0xF2B0, 1024, 688},     {"doc-1", 0xF2B0, 1, 0}, {"abc", 0x3524, 65536, 0x3524},
      {"doc-1", 0xF2B0, 65536, 0xF2B0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NvCrc(c.key), c.hash) << c.key;
    EXPECT_EQ(MapOf(c.partitions).VbucketByKey(c.key), c.vb) << c.key << " of " << c.partitions;
  }
}

TEST(VbucketMapTest, HashMatchesReferenceAndStaysInRange) {
  VbucketMap m1024 = MapOf(1024);
  VbucketMap m65536 = MapOf(65536);
  VbucketMap m3 = MapOf(3);
  std::string key;
  for (int i = 0; i < 2000; ++i) {
    key = "key::" + std::to_string(i * 7919);
    if (i % 3 == 0) key.push_back(static_cast<char>(0xFF - i % 256));  // high bytes too
    std::uint32_t h = NvCrc(key);
    // NvCrc must be the upper 16 bits of the CRC-32, so it always fits below 65536.
    ASSERT_EQ(h, ReferenceCrc32(key) >> 16) << key;
    ASSERT_LT(h, 65536u);
    ASSERT_EQ(m1024.VbucketByKey(key), h % 1024);
    ASSERT_EQ(m65536.VbucketByKey(key), h);
    // A partition count that is not a power of two must still stay in range.
    ASSERT_LT(m3.VbucketByKey(key), 3);
  }
}

TEST(VbucketMapTest, EmptyMapRoutesToZeroWithoutDividing) {
  VbucketMap empty({}, 0);
  // With no partitions, the key goes to vbucket 0 instead of being reduced modulo zero.
  EXPECT_EQ(empty.VbucketByKey("abc"), 0);
}

TEST(VbucketMapTest, PeerNumbersBeyondTheMapAreRefused) {
  // Three partitions with one replica each. A stored -1 comes back as a server number with no
  // error, and the third partition has no servers.
  VbucketMap map({{0, 1}, {1, -1}, {}}, 1);
  int server = 99;
  EXPECT_FALSE(map.NodeByVbucket(0, 0, &server));
  EXPECT_EQ(server, 0);
  EXPECT_FALSE(map.NodeByVbucket(1, 1, &server));
  EXPECT_EQ(server, -1);

  EXPECT_EQ(map.NodeByVbucket(3, 0, &server), ErrInvalidVBucket());
  // A refused lookup leaves the output untouched, so it still holds the -1 from before.
  EXPECT_EQ(server, -1);
  EXPECT_EQ(map.NodeByVbucket(0xFFFF, 0, &server), ErrInvalidVBucket());
  // Replica 2 is beyond the map's replica count of 1.
  EXPECT_EQ(map.NodeByVbucket(0, 2, &server), ErrInvalidReplica());
  EXPECT_EQ(map.NodeByVbucket(2, 0, &server), ErrInvalidReplica());  // partition without servers
  EXPECT_EQ(server, -1);

  // Entries of different lengths: a shorter one has no copy beyond its end, whatever
  // numbers the longer ones hold.
  constexpr int kOdd = std::numeric_limits<int>::min();
  VbucketMap ragged({{0}, {1, kOdd}, {2, 0}}, 1);
  // Partition 0 has a single entry, so replica 1 is refused; the minimum int stored in partition 1
  // comes back unchanged.
  EXPECT_EQ(ragged.NodeByVbucket(0, 1, &server), ErrInvalidReplica());
  EXPECT_FALSE(ragged.NodeByVbucket(1, 1, &server));
  EXPECT_EQ(server, kOdd);
  EXPECT_FALSE(ragged.NodeByVbucket(2, 1, &server));
  EXPECT_EQ(server, 0);
  EXPECT_EQ(ragged.NodeByVbucket(2, 2, &server), ErrInvalidReplica());
}

TEST(KetamaTest, DigestPointsAndKeyHash) {
  auto d = Md5Digest("a:11210-0");
  // Rebuilds the digest's four little-endian words as NewKetamaContinuum does; "a:11210-0" is
  // server a:11210 at repetition 0.
  auto le = [&](int g) {
    return std::uint32_t(d[g * 4]) | std::uint32_t(d[g * 4 + 1]) << 8 |
           std::uint32_t(d[g * 4 + 2]) << 16 | std::uint32_t(d[g * 4 + 3]) << 24;
  };
  EXPECT_EQ(le(0), 0xAEC440D4u);
  EXPECT_EQ(le(1), 0x703BAD30u);
  EXPECT_EQ(le(2), 0x2DB2BB25u);
  EXPECT_EQ(le(3), 0x7BCCD74Fu);
  EXPECT_EQ(KetamaHash("abc"), 0x98500190u);
  EXPECT_EQ(KetamaHash(""), 0xD98C1DD4u);  // MD5 of nothing: d41d8cd9...
}

TEST(KetamaTest, ServersAreSortedAndEachGets160Points) {
  std::vector<std::string> servers{"b:11210", "a:11210"};
  KetamaContinuum ring = NewKetamaContinuum(servers);
  EXPECT_EQ(servers, (std::vector<std::string>{"a:11210", "b:11210"}));
  // 2 servers × 40 repetitions × 4 points = 320.
  ASSERT_EQ(ring.entries().size(), 320u);
  EXPECT_TRUE(std::is_sorted(ring.entries().begin(), ring.entries().end(),
                             [](const auto& a, const auto& b) { return a.point < b.point; }));
  int per_server[2] = {0, 0};
  for (const auto& e : ring.entries()) {
    ASSERT_LT(e.index, 2u);
    ++per_server[e.index];
  }
  EXPECT_EQ(per_server[0], 160);
  EXPECT_EQ(per_server[1], 160);
  // The four points of a:11210 at repetition 0 belong to server 0.
  for (std::uint32_t p : {0xAEC440D4u, 0x703BAD30u, 0x2DB2BB25u, 0x7BCCD74Fu}) {
    auto it = std::find_if(ring.entries().begin(), ring.entries().end(),
                           [&](const auto& e) { return e.point == p; });
    ASSERT_NE(it, ring.entries().end());
    EXPECT_EQ(it->index, 0u);
  }
  // Known extremes of this ring.
  EXPECT_EQ(ring.entries().front().point, 0x00143339u);
  EXPECT_EQ(ring.entries().back().point, 0xFFB4FE1Du);
}

TEST(KetamaTest, KnownKeysMapToTheirServers) {
  std::vector<std::string> servers{"b:11210", "a:11210"};
  KetamaContinuum ring = NewKetamaContinuum(servers);
  struct Case {
    const char* key;
    std::uint32_t server;
  } cases[] = {{"abc", 0}, {"key-0", 1}, {"key-1", 1}, {"hello", 0}};
  for (const auto& c : cases) {
    std::uint32_t index = 99;
    EXPECT_FALSE(ring.NodeByKey(c.key, &index)) << c.key;
    EXPECT_EQ(index, c.server) << c.key;
  }
}

TEST(KetamaTest, SearchAgreesWithALinearScan) {
  std::vector<std::string> servers{"n3:11210", "n1:11210", "n2:11210"};
  KetamaContinuum ring = NewKetamaContinuum(servers);
  const auto& pts = ring.entries();
  for (int i = 0; i < 3000; ++i) {
    std::string key = "doc-" + std::to_string(i);
    std::uint32_t h = KetamaHash(key);
    // The scan defaults to the first point's server, which mirrors the wrap when no point reaches
    // the hash.
    std::uint32_t want = pts.front().index;
    for (const auto& p : pts) {
      if (p.point >= h) {
        want = p.index;
        break;
      }
    }
    std::uint32_t got = 99;
    ASSERT_FALSE(ring.NodeByKey(key, &got));
    ASSERT_EQ(got, want) << key;
  }
}

TEST(KetamaTest, HashBoundaries) {
  // A hash equal to a point belongs to that point, and a hash just above it goes to the next
  // point. Anything above 30, up to 0xFFFFFFFF, wraps to server 0.
  KetamaContinuum ring({{0, 10}, {1, 20}, {2, 30}});
  struct Case {
    std::uint32_t hash;
    std::uint32_t server;
  } cases[] = {{0, 0},  {9, 0},  {10, 0}, {11, 1},        {20, 1},
               {29, 2}, {30, 2}, {31, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    std::uint32_t index = 99;
    EXPECT_FALSE(ring.NodeByHash(c.hash, &index));
    EXPECT_EQ(index, c.server) << c.hash;
  }
}

TEST(KetamaTest, EmptyRingFailsAndLogs) {
  ScopedLogger logger;
  KetamaContinuum ring;
  std::uint32_t index = 99;
  EXPECT_EQ(ring.NodeByKey("abc", &index), ErrCliInternalError());
  // The empty ring still writes server 0 and logs exactly one error line.
  EXPECT_EQ(index, 0u);
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::kError);
  EXPECT_EQ(lines[0].second, "0-length ketama map!  Mapping to node 0.");

  std::vector<std::string> none;
  // An empty server list gives an empty ring.
  EXPECT_FALSE(NewKetamaContinuum(none).IsValid());
}

}  // namespace
}  // namespace nvkitcore
