/*
 * Checks how a parsed cluster config becomes a RouteConfig, and how CompareRevision orders
 * revisions. Each test parses a JSON document with Parse, passes it to BuildRouteConfig with a TLS
 * flag and a network name, then compares the endpoint lists, bucket type, maps, IsValid and, where
 * logging matters, the lines captured by ScopedLogger. Covered are extended "nodesExt" documents
 * and legacy "nodes" documents, vbucket and ketama locators, an unknown locator, and the
 * conditions that make a config unusable.
 */
#include "nvkitcore/route_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvkitcore/capturing_logger_for_test.h"

namespace nvkitcore {
namespace {

using Strings = std::vector<std::string>;

// The source is the host the config was fetched from, and the builder substitutes it where a node
// has no host of its own. A parse failure is recorded as a test failure, and a default CfgBucket
// is returned so the test still runs to its end.
CfgBucket Parse(const char* doc, const char* source = "h") {
  auto parsed = ParseConfig(doc, source);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return parsed.ok() ? *parsed : CfgBucket();
}

// Three nodes: n1 has every service in plain and TLS form and an "external" alternate address, the
// second is an IPv6 literal, and the third has no hostname. The map has three partitions and one
// replica. No expected list contains the serverList entry, so with nodesExt present it is not
// used.
constexpr const char* kTwoNodeVbucket = R"({
  "rev": 42, "uuid": "u-1", "name": "b", "nodeLocator": "vbucket",
  "vBucketServerMap": {"numReplicas": 1, "serverList": ["legacy:11210"],
                       "vBucketMap": [[0, 1], [1, 0], [1, -1]]},
  "nodesExt": [
    {"hostname": "n1", "services": {"kv": 11210, "kvSSL": 11207, "mgmt": 8091, "mgmtSSL": 18091,
      "norvapi": 8092, "norvapiSSL": 18092, "zql": 8093, "zqlSSL": 18093, "fts": 8094, "ftsSSL": 18094},
     "alternateAddresses": {"external": {"hostname": "x1.example", "ports": {"kv": 31210, "mgmt": 38091}}}},
    {"hostname": "fe80::1", "services": {"kv": 11210, "mgmt": 8091}},
    {"services": {"kv": 11210, "mgmt": 8091}}
  ]
})";

// Expected result for one TLS/network choice: one list per service, and whether the resulting
// config should be usable.
struct ExtCase {
  const char* name;
  bool tls;
  const char* network;
  Strings kv, norvapi, mgmt, zql, fts;
  bool valid;
};

class ExtendedPathTest : public ::testing::TestWithParam<ExtCase> {};

// Besides the per-case lists, the fields that do not depend on TLS or network are checked:
// revision, uuid, bucket type, and a vbucket map of 3 partitions with 1 replica and no ketama map.
TEST_P(ExtendedPathTest, ListsFollowTlsAndNetwork) {
  const ExtCase& c = GetParam();
  RouteConfig rc = BuildRouteConfig(Parse(kTwoNodeVbucket, "10.0.0.9"), c.tls, c.network);
  EXPECT_EQ(rc.kv_server_list, c.kv);
  EXPECT_EQ(rc.norvapi_ep_list, c.norvapi);
  EXPECT_EQ(rc.mgmt_ep_list, c.mgmt);
  EXPECT_EQ(rc.zql_ep_list, c.zql);
  EXPECT_EQ(rc.fts_ep_list, c.fts);
  EXPECT_EQ(rc.IsValid(), c.valid);
  EXPECT_EQ(rc.rev_id, 42);
  EXPECT_EQ(rc.uuid, "u-1");
  EXPECT_EQ(rc.bkt_type, BucketType::kVbucket);
  ASSERT_TRUE(rc.vb_map);
  EXPECT_EQ(rc.vb_map->NumVbuckets(), 3u);
  EXPECT_EQ(rc.vb_map->NumReplicas(), 1);
  EXPECT_FALSE(rc.ketama_map);
}

// In "plain" all three nodes give kv and mgmt entries: the IPv6 host is bracketed and the
// hostname-less node takes the source 10.0.0.9. Only n1 offers norvapi, zql and fts, so those
// lists hold one entry, and norvapi ends in the bucket name "/b". In "tls" only n1 has SSL ports.
// In "external" only n1 has the alternate address, with kv and mgmt only. With TLS that alternate
// has no ports at all, and "internal" matches no node, so both give empty, invalid configs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtendedPathTest,
    ::testing::Values(ExtCase{"plain",
                              false,
                              "default",
                              {"n1:11210", "[fe80::1]:11210", "10.0.0.9:11210"},
                              {"http://n1:8092/b"},
                              {"http://n1:8091", "http://[fe80::1]:8091", "http://10.0.0.9:8091"},
                              {"http://n1:8093"},
                              {"http://n1:8094"},
                              true},
                      ExtCase{"tls",
                              true,
                              "default",
                              {"n1:11207"},
                              {"https://n1:18092/b"},
                              {"https://n1:18091"},
                              {"https://n1:18093"},
                              {"https://n1:18094"},
                              true},
                      ExtCase{"external",
                              false,
                              "external",
                              {"x1.example:31210"},
                              {},
                              {"http://x1.example:38091"},
                              {},
                              {},
                              true},
                      ExtCase{"external_tls", true, "external", {}, {}, {}, {}, {}, false},
                      ExtCase{"unknown_network", false, "internal", {}, {}, {}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One hostname-less node is enough for a usable config: its kv and mgmt entries take the source
// host "h".
TEST(RouteConfigTest, NodeWithoutHostnameUsesTheSourceHost) {
  RouteConfig rc =
      BuildRouteConfig(Parse(R"({"nodeLocator":"vbucket","vBucketServerMap":{"vBucketMap":[[0]]},
                "nodesExt":[{"services":{"kv":11210,"mgmt":8091}}]})",
                             "h"),
                       false, "default");
  EXPECT_EQ(rc.kv_server_list, Strings{"h:11210"});
  EXPECT_EQ(rc.mgmt_ep_list, Strings{"http://h:8091"});
  EXPECT_TRUE(rc.IsValid());
}

TEST(RouteConfigTest, SourceHostIsUsedUnchanged) {
  // The source host arrives already bracketed (HostFromHostPort) and is not wrapped again.
  RouteConfig rc = BuildRouteConfig(
      Parse(R"({"nodeLocator":"vbucket","nodesExt":[{"services":{"kv":11210}}]})", "[::1]"), false,
      "default");
  EXPECT_EQ(rc.kv_server_list, Strings{"[::1]:11210"});
}

// Under "external" the two nodes without an alternate address are each skipped with one debug
// line, so the expected count is 2.
TEST(RouteConfigTest, SkippedNodesAreLogged) {
  ScopedLogger logger;
  BuildRouteConfig(Parse(kTwoNodeVbucket), false, "external");
  int skipped = 0;
  for (const auto& [level, text] : logger->lines()) {
    if (text == "Invalid config network type external") {
      EXPECT_EQ(level, LogLevel::kDebug);
      ++skipped;
    }
  }
  EXPECT_EQ(skipped, 2);
}

// Legacy layout: kv comes from serverList, mgmt from each node's hostname, and norvapi from
// norvApiBase, with "$HOST" replaced by the source "h1". The expected norvapi endpoint keeps the
// path only up to the bucket name and drops the encoded suffix. The node with an empty hostname
// adds nothing to any list.
TEST(RouteConfigTest, LegacyDurabinBucket) {
  RouteConfig rc = BuildRouteConfig(Parse(R"({
      "rev": 7, "nodeLocator": "vbucket",
      "vBucketServerMap": {"numReplicas": 0, "serverList": ["$HOST:11210", "h2:11210"],
                           "vBucketMap": [[0], [1]]},
      "nodes": [{"hostname": "$HOST:8091", "norvApiBase": "http://$HOST:8092/b%2Bd1%2Bx",
                 "ports": {"direct": 11210}},
                {"hostname": "h2:8091", "norvApiBase": "http://h2:8092/b"},
                {"hostname": ""}]
    })",
                                          "h1"),
                                    false, "default");
  EXPECT_EQ(rc.kv_server_list, (Strings{"h1:11210", "h2:11210"}));
  EXPECT_EQ(rc.norvapi_ep_list, (Strings{"http://h1:8092/b", "http://h2:8092/b"}));
  EXPECT_EQ(rc.mgmt_ep_list, (Strings{"http://h1:8091", "http://h2:8091"}));
  EXPECT_TRUE(rc.zql_ep_list.empty());
  EXPECT_TRUE(rc.fts_ep_list.empty());
  EXPECT_EQ(rc.rev_id, 7);
  EXPECT_TRUE(rc.IsValid());
}

// A legacy document cannot supply TLS ports, so with TLS the builder returns a default config:
// revision 0, empty uuid, unknown type, no lists and no map. The last log line is an error.
TEST(RouteConfigTest, LegacyWithTlsIsEmptyAndUnusable) {
  ScopedLogger logger;
  RouteConfig rc = BuildRouteConfig(Parse(R"({
      "rev": 7, "uuid": "u", "nodeLocator": "vbucket",
      "vBucketServerMap": {"serverList": ["h:11210"], "vBucketMap": [[0]]},
      "nodes": [{"hostname": "h:8091"}]})"),
                                    true, "default");
  EXPECT_EQ(rc.rev_id, 0);
  EXPECT_EQ(rc.uuid, "");
  EXPECT_EQ(rc.bkt_type, BucketType::kUnknown);
  EXPECT_TRUE(rc.kv_server_list.empty());
  EXPECT_TRUE(rc.mgmt_ep_list.empty());
  EXPECT_FALSE(rc.vb_map);
  EXPECT_FALSE(rc.IsValid());
  auto lines = logger->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().first, LogLevel::kError);
  EXPECT_EQ(lines.back().second,
            "Received config without nodesExt while SSL is enabled.  Generating invalid config.");
}

// For ketama the kv list comes from the nodes' hostnames and "direct" ports and is sorted;
// serverList is ignored. h3 has no direct port and gets port 0. "bad" has no port, so it is logged
// and left out of kv, yet it still appears in mgmt, which keeps node order. The continuum holds
// 160 points per kv server: 3 × 160 = 480.
TEST(RouteConfigTest, LegacyMemcachedBucketSortsItsServers) {
  ScopedLogger logger;
  RouteConfig rc = BuildRouteConfig(Parse(R"({
      "nodeLocator": "ketama",
      "vBucketServerMap": {"serverList": ["ignored:11210"]},
      "nodes": [{"hostname": "h2:8091", "ports": {"direct": 11210}},
                {"hostname": "h1:8091", "ports": {"direct": 11210}},
                {"hostname": "h3:8091"},
                {"hostname": "bad"}]})"),
                                    false, "default");
  EXPECT_EQ(rc.bkt_type, BucketType::kKetama);
  EXPECT_EQ(rc.kv_server_list, (Strings{"h1:11210", "h2:11210", "h3:0"}));
  EXPECT_EQ(rc.mgmt_ep_list,
            (Strings{"http://h2:8091", "http://h1:8091", "http://h3:8091", "http://bad"}));
  ASSERT_TRUE(rc.ketama_map);
  EXPECT_EQ(rc.ketama_map->entries().size(), 3u * 160u);
  EXPECT_FALSE(rc.vb_map);
  EXPECT_TRUE(rc.IsValid());
  bool logged = false;
  for (const auto& [level, text] : logger->lines()) {
    logged |= level == LogLevel::kError &&
              text == "Encountered invalid memcached host/port string. Ignoring node.";
  }
  EXPECT_TRUE(logged);
}

// The extended layout behaves the same: kv is sorted (h1 before h2), while mgmt keeps document
// order.
TEST(RouteConfigTest, ExtendedMemcachedBucketSortsItsServers) {
  RouteConfig rc = BuildRouteConfig(Parse(R"({"nodeLocator": "ketama", "nodesExt": [
      {"hostname": "h2", "services": {"kv": 11210, "mgmt": 8091}},
      {"hostname": "h1", "services": {"kv": 11210, "mgmt": 8091}}]})"),
                                    false, "default");
  EXPECT_EQ(rc.kv_server_list, (Strings{"h1:11210", "h2:11210"}));
  EXPECT_EQ(rc.mgmt_ep_list, (Strings{"http://h2:8091", "http://h1:8091"}));
  EXPECT_TRUE(rc.IsValid());
}

// An unrecognised locator leaves both maps empty and the config invalid, and produces exactly one
// debug line naming the locator.
TEST(RouteConfigTest, UnknownLocatorGivesNoMap) {
  ScopedLogger logger;
  RouteConfig rc = BuildRouteConfig(
      Parse(R"({"nodeLocator":"rendezvous","nodesExt":[{"services":{"kv":1,"mgmt":2}}]})"), false,
      "default");
  EXPECT_EQ(rc.bkt_type, BucketType::kUnknown);
  EXPECT_FALSE(rc.vb_map);
  EXPECT_FALSE(rc.ketama_map);
  EXPECT_FALSE(rc.IsValid());
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::kDebug);
  EXPECT_EQ(lines[0].second, "Invalid nodeLocator rendezvous");
}

// One document with the IsValid result it should yield when built without TLS on the "default"
// network.
struct ValidityCase {
  const char* name;
  const char* document;
  bool valid;
};

class ValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(ValidityTest, Usable) {
  RouteConfig rc = BuildRouteConfig(Parse(GetParam().document), false, "default");
  EXPECT_EQ(rc.IsValid(), GetParam().valid);
}

// A vbucket config needs a first partition with at least one server, a kv endpoint and a mgmt
// endpoint. A present but empty nodesExt array does not fall back to the legacy "nodes", so that
// case is invalid. A ketama config needs at least one kv server.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidityTest,
    ::testing::Values(
        ValidityCase{"one_partition_one_server",
                     R"({"nodeLocator":"vbucket","vBucketServerMap":{"vBucketMap":[[0]]},
                         "nodesExt":[{"services":{"kv":11210,"mgmt":8091}}]})",
                     true},
        ValidityCase{"first_partition_without_servers",
                     R"({"nodeLocator":"vbucket","vBucketServerMap":{"vBucketMap":[[]]},
                         "nodesExt":[{"services":{"kv":11210,"mgmt":8091}}]})",
                     false},
        ValidityCase{
            "no_partitions",
            R"({"nodeLocator":"vbucket","nodesExt":[{"services":{"kv":11210,"mgmt":8091}}]})",
            false},
        ValidityCase{"no_kv_server",
                     R"({"nodeLocator":"vbucket","vBucketServerMap":{"vBucketMap":[[0]]},
                         "nodesExt":[{"services":{"mgmt":8091}}]})",
                     false},
        ValidityCase{"no_management",
                     R"({"nodeLocator":"vbucket","vBucketServerMap":{"vBucketMap":[[0]]},
                         "nodesExt":[{"services":{"kv":11210}}]})",
                     false},
        ValidityCase{"empty_nodes_ext",
                     R"({"nodeLocator":"vbucket","vBucketServerMap":{"vBucketMap":[[0]],
                         "serverList":["h:11210"]},"nodes":[{"hostname":"h:8091"}],"nodesExt":[]})",
                     false},
        ValidityCase{"ketama_without_servers",
                     R"({"nodeLocator":"ketama","nodesExt":[{"services":{"mgmt":8091}}]})", false},
        ValidityCase{
            "ketama",
            R"({"nodeLocator":"ketama","nodesExt":[{"services":{"kv":11210,"mgmt":8091}}]})",
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// A next revision of 0 is "unversioned" whatever the current one is. Otherwise plain signed
// comparison applies, negative values included: 1 over -1 is newer, -5 over -1 is older. INT64_MAX
// over INT64_MAX - 1 is newer, so the comparison must not compute a difference that overflows.
TEST(RouteConfigTest, RevisionOrder) {
  struct Case {
    std::int64_t next, current;
    RevisionOrder want;
  } cases[] = {
      {0, 7, RevisionOrder::kUnversioned}, {0, 0, RevisionOrder::kUnversioned},
      {7, 7, RevisionOrder::kIdentical},   {6, 7, RevisionOrder::kOlder},
      {8, 7, RevisionOrder::kNewer},       {1, -1, RevisionOrder::kNewer},
      {-5, -1, RevisionOrder::kOlder},     {INT64_MAX, INT64_MAX - 1, RevisionOrder::kNewer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareRevision(c.next, c.current), c.want) << c.next << " over " << c.current;
  }
}

}  // namespace
}  // namespace nvkitcore
