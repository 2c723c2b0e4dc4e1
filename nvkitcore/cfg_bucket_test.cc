/*
 * Tests for ParseConfig and HostFromHostPort: one full configuration document decoded member by
 * member, the empty-object and null cases, "$HOST" replacement cases, a table of documents that
 * must fail as a whole, and a table of host:port inputs. The parameterized suites name each case
 * through the lambda given to INSTANTIATE_TEST_SUITE_P, so a failure reports the case name.
 */
#include "nvkitcore/cfg_bucket.h"

#include <gtest/gtest.h>

#include <string>

namespace nvkitcore {
namespace {

// Every "$HOST" here becomes the source host, inside URLs, hostnames and serverList alike.
// "somethingNew" and nodesExt's "thisNode" are members outside the decode lists and must be
// skipped, and nodesExt gives no hostname, so it must decode empty.
constexpr const char* kDurabinConfig = R"({
  "rev": 1073,
  "name": "travel",
  "nodeLocator": "vbucket",
  "uuid": "6e0bd9c8c2a6f1d3",
  "uri": "/pools/default/buckets/travel?bucket_uuid=6e0b",
  "streamingUri": "/pools/default/bucketsStreaming/travel",
  "bucketCapabilitiesVer": "",
  "bucketCapabilities": ["xattr", "cbhello", "mcfg", "dcp"],
  "ddocs": {"uri": "/pools/default/buckets/travel/ddocs"},
  "nodes": [{
    "clusterCompatibility": 393222,
    "clusterMembership": "active",
    "norvApiBase": "http://$HOST:8092/travel%2B6e0b",
    "hostname": "$HOST:8091",
    "interestingStats": {"curr_items": 12, "mem_used": 1.5e7},
    "mcdMemoryAllocated": 3154.5, "mcdMemoryReserved": 3154, "memoryFree": 1.0, "memoryTotal": 2.0,
    "os": "x86_64-unknown-linux-gnu",
    "ports": {"direct": 11210, "proxy": 11211},
    "status": "healthy",
    "uptime": "12",
    "version": "6.6.0",
    "thisNode": true,
    "somethingNew": [1, {"x": null}]
  }],
  "nodesExt": [{
    "services": {"kv": 11210, "kvSSL": 11207, "mgmt": 8091, "mgmtSSL": 18091, "norvapi": 8092,
                 "norvapiSSL": 18092, "zql": 8093, "zqlSSL": 18093, "fts": 8094, "ftsSSL": 18094},
    "thisNode": true,
    "alternateAddresses": {"external": {"hostname": "ext.example", "ports": {"kv": 31210}}}
  }],
  "vBucketServerMap": {
    "hashAlgorithm": "CRC",
    "numReplicas": 1,
    "serverList": ["$HOST:11210"],
    "vBucketMap": [[0, -1], [0, -1]]
  }
})";

TEST(CfgBucketTest, DecodesEveryMemberOfADurabinConfiguration) {
  auto parsed = ParseConfig(kDurabinConfig, "10.0.0.5");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  const CfgBucket& c = *parsed;
  EXPECT_EQ(c.Rev, 1073);
  EXPECT_EQ(c.SourceHostname, "10.0.0.5");
  EXPECT_EQ(c.Name, "travel");
  EXPECT_EQ(c.NodeLocator, "vbucket");
  EXPECT_EQ(c.UUID, "6e0bd9c8c2a6f1d3");
  EXPECT_EQ(c.StreamingURI, "/pools/default/bucketsStreaming/travel");
  EXPECT_EQ(c.DDocs.URI, "/pools/default/buckets/travel/ddocs");
  EXPECT_TRUE(c.SupportsMcfg());
  EXPECT_TRUE(c.Supports("dcp"));
  EXPECT_FALSE(c.Supports("DCP"));  // exact match only
  EXPECT_FALSE(c.Supports("mcf"));

  ASSERT_EQ(c.Nodes.size(), 1u);
  const CfgNode& n = c.Nodes[0];
  // Only "$HOST" is replaced: "%2B" stays, with no URL decoding.
  EXPECT_EQ(n.NorvAPIBase, "http://10.0.0.5:8092/travel%2B6e0b");
  EXPECT_EQ(n.Hostname, "10.0.0.5:8091");
  EXPECT_EQ(n.Ports.at("direct"), 11210);
  // Sent as the string "12", decoded to the integer 12.
  EXPECT_EQ(n.Uptime, 12);
  EXPECT_EQ(n.InterestingStats.at("mem_used"), 1.5e7);
  EXPECT_EQ(n.MCDMemoryAllocated, 3154.5);
  EXPECT_TRUE(n.ThisNode);

  ASSERT_TRUE(c.NodesExt.has_value());
  ASSERT_EQ(c.NodesExt->size(), 1u);
  const CfgNodeExt& x = (*c.NodesExt)[0];
  // Absent in the document, so empty: the header reads this as the host the document came from.
  EXPECT_EQ(x.Hostname, "");
  EXPECT_EQ(x.Services.Kv, 11210);
  EXPECT_EQ(x.Services.KvSsl, 11207);
  EXPECT_EQ(x.Services.FtsSsl, 18094);
  EXPECT_EQ(x.AltAddresses.at("external").Hostname, "ext.example");
  EXPECT_EQ(x.AltAddresses.at("external").Ports.Kv, 31210);
  // The alternate address lists only "kv", so every other port keeps its default 0.
  EXPECT_EQ(x.AltAddresses.at("external").Ports.Mgmt, 0);

  EXPECT_EQ(c.VBucketServerMap.HashAlgorithm, "CRC");
  EXPECT_EQ(c.VBucketServerMap.NumReplicas, 1);
  // The placeholder inside a list element is replaced too.
  EXPECT_EQ(c.VBucketServerMap.ServerList, std::vector<std::string>{"10.0.0.5:11210"});
  EXPECT_EQ(c.VBucketServerMap.VBucketMap, (std::vector<std::vector<int>>{{0, -1}, {0, -1}}));
}

// With every member absent the defaults stay, NodesExt stays unset, and SourceHostname is still
// filled in from the argument.
TEST(CfgBucketTest, EmptyObjectLeavesEverythingEmpty) {
  auto parsed = ParseConfig("{}", "h");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Rev, 0);
  EXPECT_FALSE(parsed->NodesExt.has_value());
  EXPECT_TRUE(parsed->Nodes.empty());
  EXPECT_FALSE(parsed->SupportsMcfg());
  EXPECT_EQ(parsed->SourceHostname, "h");
}

// Tells present-but-empty from null: [] gives an engaged optional with no nodes, while null leaves
// it unset, the same as absent, and the header says this is what picks the node path.
TEST(CfgBucketTest, EmptyNodesExtListIsPresent) {
  auto present = ParseConfig(R"({"nodesExt": []})", "h");
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present->NodesExt.has_value());
  auto null = ParseConfig(R"({"nodesExt": null})", "h");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->NodesExt.has_value());
}

struct HostCase {
  const char* name;
  const char* document;
  const char* source;
  const char* want_hostname;  // nodes[0].hostname
};

class HostPlaceholderTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostPlaceholderTest, ReplacesEveryPlaceholder) {
  const HostCase& c = GetParam();
  auto parsed = ParseConfig(c.document, c.source);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->Nodes.size(), 1u);
  EXPECT_EQ(parsed->Nodes[0].Hostname, c.want_hostname);
}

// The "ipv6" case shows the source host inserted as given, brackets included; "twice" shows
// adjacent placeholders both replaced; "case_sensitive" shows "$host" left untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostPlaceholderTest,
    ::testing::Values(
        HostCase{"ipv4", R"({"nodes":[{"hostname":"$HOST:8091"}]})", "10.0.0.5", "10.0.0.5:8091"},
        HostCase{"ipv6", R"({"nodes":[{"hostname":"$HOST:8091"}]})", "[::1]", "[::1]:8091"},
        HostCase{"twice", R"({"nodes":[{"hostname":"$HOST$HOST"}]})", "h", "hh"},
        HostCase{"none", R"({"nodes":[{"hostname":"n1:8091"}]})", "h", "n1:8091"},
        HostCase{"case_sensitive", R"({"nodes":[{"hostname":"$host:1"}]})", "h", "$host:1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  const char* document;
};

class RefusedConfigTest : public ::testing::TestWithParam<RefusedCase> {};

// Each of these makes ParseConfig return an error instead of a partly decoded bucket.
TEST_P(RefusedConfigTest, WholeDocumentFails) {
  auto parsed = ParseConfig(GetParam().document, "h");
  EXPECT_FALSE(parsed.ok());
}

// Covers broken and empty text, a top-level array, and each strict type rule: uptime must be a
// quoted integer, rev an integer number, ports within 0..65535, vBucketMap a list of integer
// lists, and capabilities and nodes lists.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConfigTest,
    ::testing::Values(
        RefusedCase{"not_json", "{\"rev\": 1"}, RefusedCase{"empty", ""},
        RefusedCase{"uptime_number", R"({"nodes":[{"uptime":12}]})"},
        RefusedCase{"uptime_not_integer", R"({"nodes":[{"uptime":"twelve"}]})"},
        RefusedCase{"rev_string", R"({"rev":"5"})"}, RefusedCase{"rev_fraction", R"({"rev":1.5})"},
        RefusedCase{"port_too_big", R"({"nodesExt":[{"services":{"kv":65536}}]})"},
        RefusedCase{"port_negative", R"({"nodesExt":[{"services":{"mgmt":-1}}]})"},
        RefusedCase{"map_not_list", R"({"vBucketServerMap":{"vBucketMap":{}}})"},
        RefusedCase{"map_entry_text", R"({"vBucketServerMap":{"vBucketMap":[["0"]]}})"},
        RefusedCase{"capabilities_text", R"({"bucketCapabilities":"mcfg"})"},
        RefusedCase{"nodes_object", R"({"nodes":{}})"}, RefusedCase{"top_level_list", "[]"},
        // The placeholder breaks a number into text that is not JSON.
        RefusedCase{"host_in_number", R"({"rev":$HOST})"}),
    [](const auto& info) { return std::string(info.param.name); });

// 65535, the largest std::uint16_t, is accepted, while 65536 is refused in the table above.
TEST(CfgBucketTest, PortAtTheLimitDecodes) {
  auto parsed = ParseConfig(R"({"nodesExt":[{"services":{"kv":65535}}]})", "h");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed->NodesExt)[0].Services.Kv, 65535);
}

struct HostPortCase {
  const char* in;
  const char* want;  // nullptr: refused
};

// "[fe80::1%eth0]" keeps its zone suffix inside the brackets and ":11210" gives an empty host; "h"
// (no port), "::1:11210" (an unbracketed IPv6 address) and "" are refused.
TEST(HostFromHostPortTest, Table) {
  const HostPortCase cases[] = {
      {"10.0.0.5:11210", "10.0.0.5"},
      {"[::1]:11210", "[::1]"},
      {"h:1", "h"},
      {"[fe80::1%eth0]:8091", "[fe80::1%eth0]"},
      {":11210", ""},
      {"h", nullptr},
      {"::1:11210", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = HostFromHostPort(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace nvkitcore
