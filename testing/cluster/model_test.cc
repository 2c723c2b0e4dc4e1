/*
 * Unit tests for the cluster model. Each test builds a fresh Cluster from TwoNodes(), so no state
 * passes between tests. Together they pin the key hash and partition mapping, the refusal rules of
 * Cluster::Create and the layout of the JSON bucket configuration for partitioned and memcached
 * buckets. They also pin the write rules for CAS, existence and with-metadata conflicts,
 * rebalancing with its revision and configuration generation, injected faults, preload, dump and
 * compare, and credential checks. Most expectations are exact values, so a change to hashing,
 * placement or configuration layout shows up here first.
 */
#include "testing/cluster/model.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/cluster/ketama.h"

#include <nlohmann/json.hpp>

namespace testcluster {
namespace {

// Builds two loopback nodes with the same KV, REST and views ports. Bucket b keeps the default
// type with one replica, and m is memcached. admin has an empty bucket list and reader lists only
// m; the access test expects admin to reach b and reader not to.
ClusterSpec TwoNodes() {
  ClusterSpec spec;
  spec.nodes.resize(2);
  spec.nodes[0].host = "127.0.0.1";
  spec.nodes[1].host = "127.0.0.2";
  for (auto& n : spec.nodes) {
    n.rest_port = 8091;
    n.kv_port = 11210;
    n.kv_tls_port = 11207;
    n.views_port = 8092;
  }
  // Only node 1 runs the query service, which the configuration test relies on when it expects zql
  // on the second nodesExt entry alone.
  spec.nodes[1].query = true;
  spec.nodes[1].query_port = 8093;
  BucketSpec b;
  b.name = "b";
  b.replicas = 1;
  spec.buckets.push_back(b);
  BucketSpec m;
  m.name = "m";
  m.type = "memcached";
  spec.buckets.push_back(m);
  spec.users.push_back({"admin", "secret", {}});
  spec.users.push_back({"reader", "pw", {"m"}});
  return spec;
}

TEST(ModelTest, KeyPartitionsFollowTheCrcHash) {
  EXPECT_EQ(KeyHash("abc"), 0x3524u);
  // The empty key is accepted and hashes to 0.
  EXPECT_EQ(KeyHash(""), 0u);
  EXPECT_EQ(KeyHash("doc-1"), 0xF2B0u);
  auto c = Cluster::Create(TwoNodes());
  ASSERT_TRUE(c);
  // Both partitions agree with the hash taken modulo the 1024 partitions that the configuration
  // test counts. 0x3524 is 13604, and 13604 mod 1024 is 292; 0xF2B0 is 62128, which gives 688.
  EXPECT_EQ(c->FindBucket("b")->PartitionOf("abc"), 292);
  EXPECT_EQ(c->FindBucket("b")->PartitionOf("doc-1"), 688);
}

TEST(ModelTest, RefusesUnusableSpecs) {
  ClusterSpec none;
  none.nodes.clear();
  std::string why;
  EXPECT_FALSE(Cluster::Create(none, &why));
  // Given an error pointer, a refused spec also says why.
  EXPECT_FALSE(why.empty());
  ClusterSpec far;
  far.nodes[0].host = "10.0.0.1";
  EXPECT_FALSE(Cluster::Create(far));
  ClusterSpec twice = TwoNodes();
  // A duplicate bucket name makes the whole spec refused.
  twice.buckets.push_back(twice.buckets[0]);
  EXPECT_FALSE(Cluster::Create(twice));
}

TEST(ModelTest, VbucketConfigurationShape) {
  auto c = Cluster::Create(TwoNodes());
  // The arguments are the bucket, the serving node and whether to use placeholders. With true, the
  // serving node's own host is written as $HOST while the other node keeps its address.
  auto cfg = nlohmann::json::parse(c->BucketConfigJson("b", 0, true));
  EXPECT_EQ(cfg["nodeLocator"], "vbucket");
  EXPECT_EQ(cfg["name"], "b");
  EXPECT_TRUE(cfg["rev"].is_number_integer());
  auto caps = cfg["bucketCapabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "mcfg"), caps.end());
  ASSERT_EQ(cfg["nodesExt"].size(), 2u);
  EXPECT_EQ(cfg["nodesExt"][0]["hostname"], "$HOST");
  EXPECT_EQ(cfg["nodesExt"][1]["hostname"], "127.0.0.2");
  EXPECT_EQ(cfg["nodesExt"][0]["services"]["kv"], 11210);
  EXPECT_EQ(cfg["nodesExt"][0]["services"]["kvSSL"], 11207);
  EXPECT_FALSE(cfg["nodesExt"][0]["services"].contains("zql"));
  EXPECT_EQ(cfg["nodesExt"][1]["services"]["zql"], 8093);
  auto map = cfg["vBucketServerMap"];
  EXPECT_EQ(map["serverList"][0], "$HOST:11210");
  EXPECT_EQ(map["serverList"][1], "127.0.0.2:11210");
  EXPECT_EQ(map["numReplicas"], 1);
  // There is one row per partition, each [active, replica] since numReplicas is 1. Partition 0 is
  // active on node 0 and partition 1 on node 1.
  ASSERT_EQ(map["vBucketMap"].size(), 1024u);
  EXPECT_EQ(map["vBucketMap"][0], nlohmann::json::array({0, 1}));
  EXPECT_EQ(map["vBucketMap"][1], nlohmann::json::array({1, 0}));
  // Legacy node entries keep the uptime as a string holding an integer.
  EXPECT_TRUE(cfg["nodes"][0]["uptime"].is_string());
  EXPECT_EQ(cfg["nodes"][0]["ports"]["direct"], 11210);
  EXPECT_EQ(cfg["nodes"][0]["hostname"], "$HOST:8091");
  // Only the prefix is compared: the views base for a bucket is its name followed by an escaped
  // plus, and what comes after it is not pinned here.
  EXPECT_EQ(cfg["nodes"][0]["norvApiBase"].get<std::string>().rfind("http://$HOST:8092/b%2B", 0),
            0u);
  // Without placeholders every host is written out.
  auto plain = nlohmann::json::parse(c->BucketConfigJson("b", -1, false));
  // Node -1 names no serving node, so no entry gets the placeholder.
  EXPECT_EQ(plain["vBucketServerMap"]["serverList"][0], "127.0.0.1:11210");
  // An unknown bucket yields an empty string rather than JSON, so callers must test the result
  // before parsing it.
  EXPECT_EQ(c->BucketConfigJson("nope", 0, true), "");
}

TEST(ModelTest, MemcachedBucketsUseKetamaWithoutMcfg) {
  auto c = Cluster::Create(TwoNodes());
  auto cfg = nlohmann::json::parse(c->BucketConfigJson("m", 1, true));
  // Memcached buckets place keys by ketama, so the configuration has no partition map and does not
  // advertise mcfg. The model gives such a bucket a single partition.
  EXPECT_EQ(cfg["nodeLocator"], "ketama");
  EXPECT_FALSE(cfg.contains("vBucketServerMap"));
  auto caps = cfg["bucketCapabilities"];
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "mcfg"), caps.end());
  // With node 1 serving, the placeholder moves to the second legacy node entry.
  EXPECT_EQ(cfg["nodes"][1]["hostname"], "$HOST:8091");
  EXPECT_EQ(c->FindBucket("m")->NumPartitions(), 1);
}

TEST(ModelTest, LegacyConfigurationsAndNodesWithoutAName) {
  ClusterSpec legacy_spec = TwoNodes();
  // Turning nodes_ext off drops both the nodesExt array and its capability, while the legacy nodes
  // list and the server map stay.
  legacy_spec.nodes_ext = false;
  auto legacy = nlohmann::json::parse(Cluster::Create(legacy_spec)->BucketConfigJson("b", 0, true));
  EXPECT_FALSE(legacy.contains("nodesExt"));
  auto caps = legacy["bucketCapabilities"];
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "nodesExt"), caps.end());
  EXPECT_EQ(legacy["nodes"].size(), 2u);
  EXPECT_EQ(legacy["vBucketServerMap"]["serverList"][1], "127.0.0.2:11210");

  ClusterSpec nameless_spec = TwoNodes();
  nameless_spec.ext_hostname = false;
  auto c = Cluster::Create(nameless_spec);
  for (int serving : {0, 1}) {
    auto cfg = nlohmann::json::parse(c->BucketConfigJson("b", serving, true));
    EXPECT_FALSE(cfg["nodesExt"][serving].contains("hostname")) << serving;
    EXPECT_EQ(cfg["nodesExt"][1 - serving]["hostname"], "127.0.0." + std::to_string(2 - serving));
    EXPECT_EQ(cfg["nodesExt"][serving]["services"]["kv"], 11210);
  }
}

TEST(ModelTest, KetamaPlacesKeysAsTheContinuumDoes) {
  EXPECT_EQ(KetamaHash("abc"), 0x98500190u);
  EXPECT_EQ(KetamaHash("a:11210-0"), 0xAEC440D4u);
  // Servers are host:port strings, and the answer is an index into the given list. An empty list
  // yields -1.
  EXPECT_EQ(KetamaServerOf({"b:11210", "a:11210"}, "abc"), 0);
  EXPECT_EQ(KetamaServerOf({}, "abc"), -1);
  // Both servers get keys, and the cluster's answer is the continuum's over its KV list.
  auto c = Cluster::Create(TwoNodes());
  std::set<int> owners;
  for (int i = 0; i < 64; ++i) {
    const std::string key = "key-" + std::to_string(i);
    const int node = c->KetamaNodeOf(key, false);
    EXPECT_EQ(node, KetamaServerOf({"127.0.0.1:11210", "127.0.0.2:11210"}, key));
    // The second argument selects the TLS KV port, so the continuum is then built from the 11207
    // addresses.
    EXPECT_EQ(c->KetamaNodeOf(key, true),
              KetamaServerOf({"127.0.0.1:11207", "127.0.0.2:11207"}, key));
    owners.insert(node);
  }
  // The 64 keys are expected to reach both servers.
  EXPECT_EQ(owners, (std::set<int>{0, 1}));
}

TEST(ModelTest, WritesFollowCasAndExistenceRules) {
  auto c = Cluster::Create(TwoNodes());
  auto b = c->FindBucket("b");
  uint16_t p = b->PartitionOf("k");
  int owner = b->Partition(p).active_node;
  WriteOp op;
  op.key = "k";
  op.value = "{\"a\":1}";
  op.flags = 0x02000006;
  op.partition = p;
  // The first write goes to the partition's active node. The cases below use node -1, and none of
  // them expects not-my-vbucket.
  op.node = owner;
  auto r1 = b->Write(op);
  ASSERT_EQ(r1.status, status::kSuccess);
  // The first write to a fresh partition gets sequence number 1 and a non-zero CAS.
  EXPECT_EQ(r1.seqno, 1u);
  EXPECT_NE(r1.cas, 0u);
  EXPECT_EQ(r1.partition_uuid, b->Partition(p).uuid);

  struct Case {
    WriteOp::Kind kind;
    uint64_t cas;
    const char* key;
    uint16_t want;
  } cases[] = {
      {WriteOp::Kind::kAdd, 0, "k", status::kKeyExists},
      {WriteOp::Kind::kSet, 12345, "k", status::kKeyExists},
      {WriteOp::Kind::kReplace, 0, "other", status::kKeyNotFound},
      {WriteOp::Kind::kDelete, 0, "other", status::kKeyNotFound},
      {WriteOp::Kind::kSet, r1.cas, "k", status::kSuccess},
  };
  // Only the last case succeeds. Add on an existing key and a set with a CAS other than the stored
  // one answer key-exists; replace or delete of an absent key answer not-found.
  for (const auto& tc : cases) {
    WriteOp w = op;
    w.kind = tc.kind;
    w.cas = tc.cas;
    w.key = tc.key;
    w.partition = b->PartitionOf(tc.key);
    w.node = -1;
    EXPECT_EQ(b->Write(w).status, tc.want) << tc.key << " " << static_cast<int>(tc.kind);
  }
  // Wrong node: not my vbucket.
  WriteOp wrong = op;
  // Any node other than the owner answers not-my-vbucket.
  wrong.node = owner == 0 ? 1 : 0;
  EXPECT_EQ(b->Write(wrong).status, status::kNotMyVbucket);
  // Deleting leaves a tombstone with a new seqno.
  WriteOp del = op;
  del.kind = WriteOp::Kind::kDelete;
  ASSERT_EQ(b->Write(del).status, status::kSuccess);
  EXPECT_FALSE(b->Get("k"));
  auto dump = b->Dump();
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0].state, DocState::kDeleted);
  // Sequence 3 counts the first write (1), the successful CAS set (2) and this delete, so failed
  // writes to k did not advance it. The dump keeps the tombstone, and the failed writes to "other"
  // created no entry.
  EXPECT_EQ(dump[0].seqno, 3u);
}

TEST(ModelTest, WithMetadataWritesResolveConflictsByRevision) {
  auto c = Cluster::Create(TwoNodes());
  auto b = c->FindBucket("b");
  WriteOp op;
  op.kind = WriteOp::Kind::kSetWithMeta;
  op.key = "m1";
  op.value = "v5";
  op.partition = b->PartitionOf("m1");
  op.rev_seqno = 5;
  // With-metadata writes store the given revision and CAS as they are, instead of generating a
  // CAS.
  op.cas = 1000;
  ASSERT_EQ(b->Write(op).status, status::kSuccess);
  EXPECT_EQ(b->Get("m1")->cas, 1000u);
  EXPECT_EQ(b->Get("m1")->rev_seqno, 5u);
  WriteOp older = op;
  older.rev_seqno = 4;
  older.value = "v4";
  // A revision lower than the stored 5 loses the conflict and answers key-exists.
  EXPECT_EQ(b->Write(older).status, status::kKeyExists);
  older.options = 0x04;  // skip the conflict check
  EXPECT_EQ(b->Write(older).status, status::kSuccess);
  EXPECT_EQ(b->Get("m1")->value, "v4");
  WriteOp del = op;
  del.kind = WriteOp::Kind::kDeleteWithMeta;
  del.rev_seqno = 9;
  // A delete with the higher revision 9 succeeds, and the value sent with it does not make the
  // document readable.
  del.value = "xattrs";
  ASSERT_EQ(b->Write(del).status, status::kSuccess);
  EXPECT_FALSE(b->Get("m1"));
}

TEST(ModelTest, RebalanceMovesPartitionsAndRaisesTheRevision) {
  auto c = Cluster::Create(TwoNodes());
  auto b = c->FindBucket("b");
  int before = b->Partition(0).active_node;
  int64_t rev = c->Revision();
  uint64_t gen = c->ConfigGeneration();
  // Rebalance moves partition 0 to the other node, raises the revision and bumps the configuration
  // generation. Waiting with a zero time-out therefore returns the new generation at once.
  c->Rebalance();
  EXPECT_NE(b->Partition(0).active_node, before);
  EXPECT_GT(c->Revision(), rev);
  EXPECT_NE(c->WaitForConfigChange(gen, std::chrono::milliseconds(0)), gen);
  // MovePartition places one partition, named by bucket and number, on the given node.
  c->MovePartition("b", 5, 1);
  EXPECT_EQ(b->Partition(5).active_node, 1);
}

TEST(ModelTest, WriteFaultsAnswerTheirShare) {
  auto c = Cluster::Create(TwoNodes());
  auto b = c->FindBucket("b");
  FaultSpec f;
  f.tmpfail_fraction = 0.25;
  // SetFaults replaces the whole fault set, which is why each block below starts again from
  // FaultSpec{}.
  c->SetFaults(f);
  int tmp = 0;
  for (int i = 0; i < 100; ++i) {
    std::string key = "k" + std::to_string(i);
    WriteOp op;
    op.key = key;
    op.partition = b->PartitionOf(key);
    if (b->Write(op).status == status::kTmpFail) ++tmp;
  }
  // The test expects exactly 25, not about 25, so the share must come out exact for 100 writes.
  EXPECT_EQ(tmp, 25);

  f = FaultSpec{};
  f.nmv_first_write_per_partition = true;
  c->SetFaults(f);
  WriteOp op;
  op.key = "x";
  op.partition = b->PartitionOf("x");
  // The first write to a partition is refused with not-my-vbucket, and a retry of the same write
  // succeeds.
  EXPECT_EQ(b->Write(op).status, status::kNotMyVbucket);
  EXPECT_EQ(b->Write(op).status, status::kSuccess);

  f = FaultSpec{};
  f.rebalance_after_writes = 3;
  c->SetFaults(f);
  int before = b->Partition(0).active_node;
  // Three writes, reusing key x from above, are enough to trigger the rebalance.
  for (int i = 0; i < 3; ++i) b->Write(op);
  EXPECT_NE(b->Partition(0).active_node, before);

  f = FaultSpec{};
  f.missing_buckets = {"b"};
  c->SetFaults(f);
  EXPECT_FALSE(c->FindBucket("b"));
  // A missing bucket disappears both from lookup and from the bucket list, leaving only m.
  EXPECT_EQ(c->Buckets().size(), 1u);
}

TEST(ModelTest, PreloadDumpAndCompare) {
  auto c = Cluster::Create(TwoNodes());
  auto b = c->FindBucket("b");
  Document live{"a", "{\"x\":1}", 2, 0, 1};
  Document binary{"bin", std::string("\x00\x01\xff", 3), 0, 0, 0};
  Document gone{"gone", "", 0, 0, 0};
  gone.state = DocState::kDeleted;
  // Preload takes documents as given, including a tombstone and a binary value with a NUL byte.
  // The tombstone appears in the dump but not in LiveCount.
  b->Preload({live, binary, gone});
  EXPECT_EQ(b->LiveCount(), 2u);
  auto dump = b->Dump();
  ASSERT_EQ(dump.size(), 3u);
  for (const auto& d : dump) {
    EXPECT_EQ(d.partition, b->PartitionOf(d.key));
    EXPECT_NE(d.cas, 0u);
    // Each preloaded document must get a CAS and a sequence number equal to its partition's high
    // sequence number.
    EXPECT_EQ(d.seqno, b->Partition(d.partition).high_seqno);
  }
  // Compare ignores tombstones: listing only the two live documents yields no differences.
  EXPECT_TRUE(b->Compare({live, binary}).empty());
  Document changed = live;
  changed.flags = 3;
  // Differences are text lines, and the flags mismatch is reported before the unexpected document.
  auto diffs = b->Compare({changed});
  ASSERT_EQ(diffs.size(), 2u);  // the flags, and "bin" that was not expected
  EXPECT_NE(diffs[0].find("flags"), std::string::npos);
  // Expire removes a live document at once and returns true when it found the key.
  EXPECT_TRUE(b->Expire("a"));
  EXPECT_EQ(b->LiveCount(), 1u);
}

TEST(ModelTest, CredentialsAndAccess) {
  ClusterSpec spec = TwoNodes();
  spec.buckets[0].password = "bpw";
  auto c = Cluster::Create(spec);
  EXPECT_TRUE(c->Authenticate("admin", "secret"));
  EXPECT_FALSE(c->Authenticate("admin", "wrong"));
  // A bucket's name and password authenticate like a user, and that credential reaches only its
  // own bucket.
  EXPECT_TRUE(c->Authenticate("b", "bpw"));
  EXPECT_TRUE(c->MayAccess("admin", "b"));
  EXPECT_FALSE(c->MayAccess("reader", "b"));
  EXPECT_TRUE(c->MayAccess("reader", "m"));
  EXPECT_TRUE(c->MayAccess("b", "b"));
  EXPECT_FALSE(c->MayAccess("b", "m"));
}

TEST(ModelTest, ErrorMapIsVersionOneWithHexCodes) {
  auto c = Cluster::Create(TwoNodes());
  auto map = nlohmann::json::parse(c->ErrorMapJson());
  EXPECT_EQ(map["version"], 1);
  // Error keys are strings, so the lookups use "86" and "7" as text.
  EXPECT_TRUE(map["errors"].contains("86"));
  EXPECT_TRUE(map["errors"].contains("7"));
  EXPECT_EQ(map["errors"]["86"]["name"], "ETMPFAIL");
}

}  // namespace
}  // namespace testcluster
