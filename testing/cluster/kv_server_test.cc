/*
 * Drives KvServer over loopback with the test client and checks both the answers and the effect on
 * the Cluster model: bucket contents, the request log, recorded violations and the configuration
 * revision. Fault behaviour is switched through Cluster::SetFaults between requests, and each
 * switch applies to the requests that follow. SCRAM and TLS are set up with OpenSSL directly in
 * this file, so that these checks do not depend on the server's own helpers.
 */
#include "testing/cluster/kv_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <snappy.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "testing/cluster/kv_fixture_test.h"
#include "testing/cluster/kv_packet.h"
#include "testing/cluster/scram.h"

namespace testcluster {
namespace {

using testclient::Be;
using testclient::FromBe;
using testclient::Packet;

// Walks a client through the opening exchange on an unauthenticated connection and checks each
// answer, the stored document and the request log.
TEST_F(KvFixture, BootstrapSequence) {
  Boot(BasicSpec());
  auto c = Connect();
  // HELLO answers the requested features the node accepts, in request order.
  EXPECT_EQ(c->Hello({0x02, 0x06, 0x08, 0x07, 0x04}),
            (std::vector<uint16_t>{0x02, 0x06, 0x08, 0x07, 0x04}));
  std::string v1;
  Be(v1, 1, 2);
  // The error map is requested with version 1 as its value.
  Packet map = c->Call(0xfe, {}, {}, v1);
  ASSERT_EQ(map.status, 0);
  auto emap = nlohmann::json::parse(map.value);
  EXPECT_EQ(emap["version"], 1);
  EXPECT_TRUE(emap["errors"].contains("86"));
  EXPECT_EQ(c->Plain("admin", "secret"), 0);
  EXPECT_EQ(c->Select("b"), 0);
  Packet cfg = c->Call(0xb5);
  ASSERT_EQ(cfg.status, 0);
  EXPECT_EQ(cfg.datatype & 0x01, 0x01);
  auto j = nlohmann::json::parse(cfg.value);
  // The server list keeps the literal "$HOST" placeholder and pairs it with the ephemeral port
  // chosen at Boot.
  EXPECT_EQ(j["vBucketServerMap"]["serverList"][0], "$HOST:" + std::to_string(servers_[0]->Port()));
  auto caps = j["bucketCapabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "mcfg"), caps.end());
  // A set and a get of the stored document.
  Packet set = c->Call(0x01, "doc-1", SetExtras(0x02000006, 0), "{\"a\":1}", 688 % 16);
  ASSERT_EQ(set.status, 0);
  EXPECT_NE(set.cas, 0u);
  // 16 bytes are the partition uuid followed by the sequence number, as the next checks compare.
  ASSERT_EQ(set.extras.size(), 16u);  // mutation token negotiated
  auto stored = cluster_->FindBucket("b")->Get("doc-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(FromBe(set.extras, 0, 8), cluster_->FindBucket("b")->Partition(0).uuid);
  EXPECT_EQ(FromBe(set.extras, 8, 8), stored->seqno);
  EXPECT_EQ(stored->flags, 0x02000006u);
  EXPECT_EQ(stored->cas, set.cas);
  Packet get = c->Call(0x00, "doc-1", {}, {}, 0);
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.value, "{\"a\":1}");
  EXPECT_EQ(FromBe(get.extras, 0, 4), 0x02000006u);
  // The request log holds the sequence in order.
  std::vector<std::string> ops;
  // The log records the CommandName of each request in arrival order, one entry per request.
  for (const auto& r : cluster_->RequestLog()) ops.push_back(r.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"HELLO", "GET_ERROR_MAP", "SASL_AUTH", "SELECT_BUCKET",
                                           "GET_CLUSTER_CONFIG", "SET", "GET"}));
  EXPECT_EQ(cluster_->RequestLog().back().user, "admin");
}

TEST_F(KvFixture, HelloSwitchesLimitTheAcceptedFeatures) {
  ClusterSpec spec = BasicSpec();
  // Only the feature listed here may be accepted, whatever the client asks for.
  spec.hello_features = {0x08};
  Boot(spec);
  auto c = Connect();
  EXPECT_EQ(c->Hello({0x02, 0x06, 0x08, 0x07, 0x04}), (std::vector<uint16_t>{0x08}));
  EXPECT_EQ(c->Plain("admin", "secret"), 0);
  EXPECT_EQ(c->Select("b"), 0);
  // Without mutation tokens a write answer carries no extras.
  Packet set = c->Call(0x01, "abc", SetExtras(0, 0), "x", 292 % 16);
  EXPECT_EQ(set.status, 0);
  EXPECT_TRUE(set.extras.empty());
  // A HELLO that lists no features is answered with none.
  auto empty = Connect();
  EXPECT_TRUE(empty->Hello({}).empty());
}

TEST_F(KvFixture, ServerDurationsOnlyWhenNegotiated) {
  Boot(BasicSpec());
  auto c = Connect();
  // Only feature 0x0f is requested, so the answer's magic and framing show whether durations were
  // negotiated.
  c->Hello({0x0f});
  Packet p = c->Call(0x0a);
  // 0x18 is kMagicFlexResponse, and its 3 framing bytes are one DurationFrame.
  EXPECT_EQ(p.magic, 0x18);
  ASSERT_EQ(p.framing.size(), 3u);
  EXPECT_EQ(static_cast<uint8_t>(p.framing[0]), 0x02);  // id 0, two bytes
  auto plain = Connect();
  plain->Hello({0x02});
  // Without that feature the answer uses the classic response magic 0x81.
  EXPECT_EQ(plain->Call(0x0a).magic, 0x81);
}

TEST(KvDurationTest, EncodingInvertsTheClientsFormula) {
  // Each value must come back within 1% or 2 microseconds, whichever is larger. For example, 10
  // encodes as 6, which decodes to about 11.3.
  for (uint64_t us : {0, 1, 10, 1509, 100000}) {
    uint16_t e = kv::EncodeDuration(us);
    double back = std::pow(static_cast<double>(e), 1.74) / 2;
    EXPECT_NEAR(back, static_cast<double>(us), std::max(2.0, 0.01 * static_cast<double>(us)));
  }
  // Two to the 40th microseconds is far past the roughly two-minute cap, so the result saturates.
  EXPECT_EQ(kv::EncodeDuration(uint64_t{1} << 40), 65535);
}

// Client side of SCRAM, written out here so the test does not lean on the
// server's own code.
std::string ClientScram(const EVP_MD* md, const std::string& password,
                        const std::string& client_first_bare, const std::string& server_first,
                        std::string* expected_server_sig) {
  // The server-first message is split on commas; substr(2) drops each "x=" prefix. The nonce it
  // carries is the combined one that client-final must repeat.
  std::string salt, nonce;
  int iters = 0;
  size_t pos = 0;
  while (pos < server_first.size()) {
    size_t comma = server_first.find(',', pos);
    if (comma == std::string::npos) comma = server_first.size();
    std::string part = server_first.substr(pos, comma - pos);
    if (part[0] == 'r') nonce = part.substr(2);
    if (part[0] == 's') salt = *Base64Decode(part.substr(2));
    if (part[0] == 'i') iters = std::stoi(part.substr(2));
    pos = comma + 1;
  }
  // The 64-byte buffers hold the longest digest used, which is SHA-512's.
  unsigned char salted[64];
  int n = EVP_MD_get_size(md);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iters, md, n, salted);
  auto hmac = [&](const unsigned char* key, int klen, const std::string& data) {
    unsigned char out[64];
    unsigned int len = 0;
    HMAC(md, key, klen, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
         &len);
    return std::string(reinterpret_cast<char*>(out), len);
  };
  // The salted password feeds two HMACs: one for the client key and one for the server key.
  std::string client_key = hmac(salted, n, "Client Key");
  unsigned char stored[64];
  unsigned int slen = 0;
  EVP_Digest(client_key.data(), client_key.size(), stored, &slen, md, nullptr);
  std::string without_proof = "c=biws,r=" + nonce;
  // The auth message joins client-first-bare, server-first and client-final without its proof;
  // both signatures are computed over it.
  std::string auth = client_first_bare + "," + server_first + "," + without_proof;
  std::string sig = hmac(stored, static_cast<int>(slen), auth);
  std::string proof = client_key;
  // Both values come from the same digest and so have the same length, which lets the proof be
  // their byte-wise XOR.
  for (size_t i = 0; i < proof.size(); ++i) proof[i] ^= sig[i];
  std::string server_key = hmac(salted, n, "Server Key");
  *expected_server_sig =
      "v=" + Base64Encode(hmac(reinterpret_cast<const unsigned char*>(server_key.data()),
                               static_cast<int>(server_key.size()), auth));
  // The returned client-final message is sent as the SASL step value.
  return without_proof + ",p=" + Base64Encode(proof);
}

TEST_F(KvFixture, SaslMechanismsPlainAndScram) {
  Boot(BasicSpec());
  auto c = Connect();
  // Mechanisms are listed strongest first, separated by spaces.
  EXPECT_EQ(c->Call(0x20).value, "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN");
  struct Case {
    const char* mech;
    const EVP_MD* md;
  } cases[] = {
      {"SCRAM-SHA1", EVP_sha1()}, {"SCRAM-SHA256", EVP_sha256()}, {"SCRAM-SHA512", EVP_sha512()}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mech);
    // Each mechanism runs once with the right password and once with a wrong one, each on a fresh
    // connection.
    for (const std::string password : {"secret", "wrong"}) {
      auto s = Connect();
      std::string bare = "n=admin,r=clientnonce123";
      // SASL_AUTH takes the mechanism as its key and the gs2 header plus client-first-bare as its
      // value.
      Packet first = s->Call(0x21, tc.mech, {}, "n,," + bare);
      ASSERT_EQ(first.status, 0x21);  // continue
      std::string want_sig;
      std::string fin = ClientScram(tc.md, password, bare, first.value, &want_sig);
      Packet last = s->Call(0x22, tc.mech, {}, fin);
      if (password == "secret") {
        EXPECT_EQ(last.status, 0);
        // A successful step returns the server signature, which must match the one computed on the
        // client side.
        EXPECT_EQ(last.value, want_sig);
        EXPECT_EQ(s->Select("b"), 0);
      } else {
        EXPECT_EQ(last.status, 0x20);
        // A failed SCRAM exchange leaves the connection unauthenticated, so bucket selection is
        // refused.
        EXPECT_EQ(s->Select("b"), 0x24);
      }
    }
  }
  // These checks run on c, which never logged in, so the final step fails for lack of a preceding
  // SASL_AUTH.
  EXPECT_EQ(c->Plain("admin", "nope"), 0x20);
  EXPECT_EQ(c->Call(0x21, "CRAM-MD5", {}, "x").status, 0x20);
  EXPECT_EQ(c->Call(0x22, "SCRAM-SHA1", {}, "c=biws").status, 0x20);  // step without auth
}

TEST_F(KvFixture, OldCredentialPathSelectsTheBucket) {
  Boot(BasicSpec());
  auto c = Connect();
  c->Hello({});  // no bucket selection feature
  // Without the selection feature, a PLAIN login with a bucket name and the bucket's password also
  // selects that bucket, so the write that follows succeeds.
  EXPECT_EQ(c->Plain("b", "bpw"), 0);
  EXPECT_EQ(c->Call(0x01, "abc", SetExtras(0, 0), "v", 292 % 16).status, 0);
  auto other = Connect();
  EXPECT_EQ(other->Select("b"), 0x24);  // not logged in, bucket has a password
  // A write with no bucket selected is answered 0x08.
  EXPECT_EQ(other->Call(0x01, "abc", SetExtras(0, 0), "v", 292 % 16).status, 0x08);
}

TEST_F(KvFixture, NotMyVbucketCarriesTheConfiguration) {
  Boot(BasicSpec(2));
  auto c = Login(0);
  auto b = cluster_->FindBucket("b");
  // Partition 1 is active on node 1.
  ASSERT_EQ(b->Partition(1).active_node, 1);
  std::string key;
  // The loop stops at the first key "k<i>" that maps to partition 1.
  for (int i = 0; key.empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (b->PartitionOf(k) == 1) key = k;
  }
  // Sent to node 0, which does not hold partition 1, so the 0x07 answer's value is the
  // configuration JSON.
  Packet p = c->Call(0x01, key, SetExtras(0, 0), "v", 1);
  ASSERT_EQ(p.status, 0x07);
  auto cfg = nlohmann::json::parse(p.value);
  EXPECT_EQ(cfg["rev"], cluster_->Revision());
  EXPECT_EQ(cfg["vBucketServerMap"]["vBucketMap"][1][0], 1);
  EXPECT_EQ(cfg["nodesExt"][0]["hostname"], "$HOST");
  auto c1 = Login(1);
  EXPECT_EQ(c1->Call(0x01, key, SetExtras(0, 0), "v", 1).status, 0);
  // After a rebalance the same write is refused by node 1 and taken by node 0.
  int64_t rev = cluster_->Revision();
  // Rebalance raises the revision and moves partition 1 to node 0, so the roles of the two
  // connections swap.
  cluster_->Rebalance();
  Packet moved = c1->Call(0x01, key, SetExtras(0, 0), "v2", 1);
  ASSERT_EQ(moved.status, 0x07);
  EXPECT_GT(nlohmann::json::parse(moved.value)["rev"].get<int64_t>(), rev);
  EXPECT_EQ(c->Call(0x01, key, SetExtras(0, 0), "v2", 1).status, 0);
  EXPECT_GT(nlohmann::json::parse(c->Call(0xb5).value)["rev"].get<int64_t>(), rev);
}

TEST_F(KvFixture, WriteOpcodes) {
  Boot(BasicSpec());
  auto c = Login();
  auto b = cluster_->FindBucket("b");
  auto vb = [&](const std::string& k) { return b->PartitionOf(k); };
  Packet set = c->Call(0x01, "k", SetExtras(1, 0), "v1", vb("k"));
  ASSERT_EQ(set.status, 0);
  EXPECT_EQ(c->Call(0x02, "k", SetExtras(1, 0), "v", vb("k")).status, 0x02);  // add, exists
  EXPECT_EQ(c->Call(0x03, "x", SetExtras(1, 0), "v", vb("x")).status, 0x01);  // replace, none
  // Adding one to the stored CAS makes it a mismatch.
  EXPECT_EQ(c->Call(0x04, "k", {}, {}, vb("k"), set.cas + 1).status, 0x02);   // delete, bad CAS
  EXPECT_EQ(c->Call(0x01, "k", "bad", "v", vb("k")).status, 0x04);            // short extras
  EXPECT_EQ(c->Call(0x04, "k", {}, {}, vb("k"), set.cas).status, 0);
  EXPECT_EQ(c->Call(0x04, "k", {}, {}, vb("k")).status, 0x01);

  // Set with metadata: 33 bytes of extras carry 3 bytes of extra metadata;
  // the CAS travels in the extras and is stored as given.
  std::string meta = SetExtras(7, 0);
  Be(meta, 3, 8);       // revision
  Be(meta, 0x1234, 8);  // CAS
  Be(meta, 0, 4);       // options
  Be(meta, 3, 2);       // extra metadata length
  meta += "xyz";
  // 8 bytes of flags and expiry, 8 of revision, 8 of CAS, 4 of options, 2 of length and 3 of
  // metadata add up to 33.
  ASSERT_EQ(meta.size(), 33u);
  // The final 1 is the request's datatype, which is stored unchanged.
  EXPECT_EQ(c->Call(0xa2, "m", meta, "{}", vb("m"), 0, 1).status, 0);
  auto m = b->Get("m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cas, 0x1234u);
  EXPECT_EQ(m->rev_seqno, 3u);
  EXPECT_EQ(m->flags, 7u);
  EXPECT_EQ(m->datatype, 1);
  EXPECT_EQ(c->Call(0xa2, "m", meta, "{}", vb("m")).status, 0x02);  // same revision: loses
  // The same layout without metadata comes to 30 bytes. Its revision of 4 is above the stored 3,
  // so this deletion wins.
  std::string del = SetExtras(0, 0);
  Be(del, 4, 8);
  Be(del, 0x2000, 8);
  Be(del, 0, 4);
  Be(del, 0, 2);
  EXPECT_EQ(c->Call(0xa8, "m", del, "body", vb("m")).status, 0);
  EXPECT_FALSE(b->Get("m"));
  // The dump still lists the deleted key and keeps the body sent with the deletion; the value is
  // only checked if the key appears.
  for (const auto& d : b->Dump()) {
    if (d.key == "m") {
      EXPECT_EQ(d.value, "body");
    }
  }
  // Extras of five bytes are shorter than the fixed layout.
  EXPECT_EQ(c->Call(0xa2, "m", "short", "{}", vb("m")).status, 0x04);
}

// A user refused "write" is answered "no access" for every store and delete, and
// nothing changes; reading stays allowed.
TEST_F(KvFixture, UsersRefusedWriteStoreNothing) {
  ClusterSpec spec = BasicSpec();
  // The fourth field lists the permissions this user is refused.
  spec.users.push_back({"reader", "pw", {}, {"write"}});
  Boot(spec);
  auto b = cluster_->FindBucket("b");
  b->Preload({{"k", "{}", 0}});
  auto c = Connect();
  c->Hello({0x08});
  ASSERT_EQ(c->Plain("reader", "pw"), 0);
  ASSERT_EQ(c->Select("b"), 0);
  const uint16_t vb = b->PartitionOf("k");
  // Only 24 bytes of extras are built here; the answer must be 0x24 whatever the extras.
  std::string meta = SetExtras(0, 0);
  Be(meta, 9, 8);  // revision
  Be(meta, 9, 8);  // CAS
  for (uint8_t opcode : {0x01, 0x02, 0x03, 0xa2}) {
    // Printing the opcode as an int identifies the failing case.
    EXPECT_EQ(c->Call(opcode, "k", opcode == 0xa2 ? meta : SetExtras(0, 0), "v", vb).status, 0x24)
        << int{opcode};
  }
  EXPECT_EQ(c->Call(0x04, "k", {}, {}, vb).status, 0x24);
  EXPECT_EQ(c->Call(0xa8, "k", meta, {}, vb).status, 0x24);
  ASSERT_TRUE(b->Get("k"));
  EXPECT_EQ(b->Get("k")->value, "{}");
  EXPECT_EQ(c->Call(0x00, "k", {}, {}, vb).status, 0);
}

// The data service stores keys of up to 250 bytes: a request for a longer key is
// answered "invalid arguments", whatever its opcode, and stores nothing.
TEST_F(KvFixture, KeysOver250BytesAreInvalidArguments) {
  Boot(BasicSpec());
  auto c = Login();
  auto b = cluster_->FindBucket("b");
  const std::string k250(250, 'a'), k251(251, 'b');
  EXPECT_EQ(c->Call(0x01, k250, SetExtras(0, 0), "v", b->PartitionOf(k250)).status, 0);
  EXPECT_EQ(b->Get(k250)->value, "v");
  EXPECT_EQ(c->Call(0x00, k250, {}, {}, b->PartitionOf(k250)).status, 0);
  std::string meta = SetExtras(0, 0);
  Be(meta, 1, 8);
  Be(meta, 1, 8);
  for (uint8_t opcode : {0x00, 0x01, 0x02, 0x03, 0x04, 0xa2, 0xa8}) {
    SCOPED_TRACE(opcode);
    const bool with_meta = opcode == 0xa2 || opcode == 0xa8;
    // GET and DELETE carry no extras or value; the with-meta opcodes get the 24-byte layout.
    const std::string extras = with_meta                          ? meta
                               : opcode == 0x00 || opcode == 0x04 ? ""
                                                                  : SetExtras(0, 0);
    const std::string value = opcode == 0x00 || opcode == 0x04 ? "" : "v";
    EXPECT_EQ(c->Call(opcode, k251, extras, value, b->PartitionOf(k251)).status, 0x04);
    // Even sent to a partition the node does not hold.
    EXPECT_EQ(c->Call(opcode, k251, extras, value, 999).status, 0x04);
  }
  EXPECT_FALSE(b->Get(k251));
  // The connection goes on.
  EXPECT_EQ(c->Call(0x00, k250, {}, {}, b->PartitionOf(k250)).status, 0);
}

TEST_F(KvFixture, CompressedValuesNeedSnappy) {
  Boot(BasicSpec());
  std::string value(200, 'a');
  std::string packed;
  snappy::Compress(value.data(), value.size(), &packed);
  auto b = cluster_->FindBucket("b");
  auto plain = Login();
  // Login's default features omit 0x0a, so a value sent with datatype 0x03 is refused.
  EXPECT_EQ(plain->Call(0x01, "z", SetExtras(0, 0), packed, b->PartitionOf("z"), 0, 0x03).status,
            0x04);
  auto c = Login(0, {0x08, 0x0a});
  EXPECT_EQ(c->Call(0x01, "z", SetExtras(0, 0), packed, b->PartitionOf("z"), 0, 0x03).status, 0);
  // The stored value is the decompressed one, and its datatype drops from 0x03 to 0x01.
  EXPECT_EQ(b->Get("z")->value, value);
  EXPECT_EQ(b->Get("z")->datatype, 0x01);
}

TEST_F(KvFixture, StatsAndSequenceNumbers) {
  Boot(BasicSpec(2, 4));
  auto b = cluster_->FindBucket("b");
  b->Preload({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  auto c = Login(0);
  c->Send(0x10, "vbucket-details");
  std::map<std::string, std::string> stats;
  // The stats group is answered as a series of key/value packets, ended by one with an empty key.
  for (;;) {
    auto p = c->Read();
    ASSERT_TRUE(p);
    if (p->key.empty()) break;
    stats[p->key] = p->value;
  }
  // Node 0 holds partitions 0 and 2 of 4.
  EXPECT_EQ(stats["vb_0"], "active");
  EXPECT_EQ(stats["vb_2"], "active");
  EXPECT_EQ(stats.count("vb_1"), 0u);
  EXPECT_EQ(stats["vb_0:high_seqno"], std::to_string(b->HighSeqno(0)));
  EXPECT_EQ(stats["vb_2:purge_seqno"], "0");
  EXPECT_EQ(c->Call(0x10, "no-such-group").status, 0x01);
  Packet all = c->Call(0x48);
  // Node 0 holds two of the four partitions; each entry is a 2-byte partition id and an 8-byte
  // sequence number, so 2 × 10 = 20 bytes.
  ASSERT_EQ(all.value.size(), 20u);
  EXPECT_EQ(FromBe(all.value, 0, 2), 0u);
  EXPECT_EQ(FromBe(all.value, 2, 8), b->HighSeqno(0));
}

TEST_F(KvFixture, MemcachedBucketsTakeAnyKey) {
  ClusterSpec spec = BasicSpec();
  BucketSpec m;
  m.name = "m";
  m.type = "memcached";
  spec.buckets.push_back(m);
  Boot(spec);
  auto c = Connect();
  c->Hello({0x08});
  c->Plain("admin", "secret");
  EXPECT_EQ(c->Select("m"), 0);
  // A memcached bucket takes the key with partition 0 and no partition check.
  EXPECT_EQ(c->Call(0x01, "anything", SetExtras(0, 0), "v", 0).status, 0);
  EXPECT_EQ(nlohmann::json::parse(c->Call(0xb5).value)["nodeLocator"], "ketama");
  std::string open;
  Be(open, 0, 4);
  Be(open, 1, 4);
  // Opening a change stream on a memcached bucket is answered 0x83.
  EXPECT_EQ(c->Call(0x50, "s", open).status, 0x83);
}

TEST_F(KvFixture, SelectionNeedsALogin) {
  ClusterSpec spec = BasicSpec();
  BucketSpec open;
  open.name = "open";  // no bucket password
  spec.buckets.push_back(open);
  Boot(spec);
  auto c = Connect();
  c->Hello({0x08});
  // Before a login, every selection is refused the same way, even for a bucket with no password or
  // one that does not exist.
  EXPECT_EQ(c->Select("open"), 0x24);
  EXPECT_EQ(c->Select("b"), 0x24);
  EXPECT_EQ(c->Select("missing"), 0x24);
  EXPECT_EQ(c->Plain("admin", "secret"), 0);
  // After the login a missing bucket is reported as such, with 0x01.
  EXPECT_EQ(c->Select("missing"), 0x01);
  EXPECT_EQ(c->Select("open"), 0);
}

TEST_F(KvFixture, BucketLoginsCanBeRefused) {
  Boot(BasicSpec());
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "allowed");
    FaultSpec f;
    f.refuse_bucket_login = refuse;
    cluster_->SetFaults(f);
    auto bucket_login = Connect();
    bucket_login->Hello({0x08});
    // The switch affects only logins made with a bucket's name; the user login below succeeds in
    // both passes.
    EXPECT_EQ(bucket_login->Plain("b", "bpw"), refuse ? 0x20 : 0);
    // PasswordOf is how SCRAM finds a bucket password, so refusing bucket logins also hides it.
    EXPECT_EQ(cluster_->PasswordOf("b").has_value(), !refuse);  // what SCRAM looks up
    auto user_login = Connect();
    user_login->Hello({0x08});
    EXPECT_EQ(user_login->Plain("admin", "secret"), 0);
  }
}

TEST_F(KvFixture, MisroutedWritesAreRecorded) {
  ClusterSpec spec = BasicSpec(2, 4);
  BucketSpec m;
  m.name = "m";
  m.type = "memcached";
  spec.buckets.push_back(m);
  Boot(spec);
  auto b = cluster_->FindBucket("b");
  auto key_on = [&](int node) {
    for (int i = 0;; ++i) {
      std::string k = "k" + std::to_string(i);
      // The loop keeps trying keys "k<i>" until one maps to a partition active on the requested
      // node.
      if (b->Partition(b->PartitionOf(k)).active_node == node) return k;
    }
  };
  const std::string k0 = key_on(0), k1 = key_on(1);
  auto c0 = Login(0), c1 = Login(1);
  EXPECT_EQ(c0->Call(0x01, k0, SetExtras(0, 0), "v", b->PartitionOf(k0)).status, 0);
  EXPECT_EQ(c1->Call(0x01, k1, SetExtras(0, 0), "v", b->PartitionOf(k1)).status, 0);
  EXPECT_TRUE(cluster_->Violations().empty());

  // Another partition of the same node: stored where the packet says, as a data server
  // would, and recorded.
  uint16_t wrong = static_cast<uint16_t>((b->PartitionOf(k0) + 2) % 4);
  ASSERT_EQ(b->Partition(wrong).active_node, 0);
  EXPECT_EQ(c0->Call(0x01, k0, SetExtras(0, 0), "v", wrong).status, 0);
  auto v = cluster_->Violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("its partition is " + std::to_string(b->PartitionOf(k0))), std::string::npos)
      << v[0];

  // A node that never held the partition: 0x07 and recorded.
  EXPECT_EQ(c0->Call(0x01, k1, SetExtras(0, 0), "v", b->PartitionOf(k1)).status, 0x07);
  v = cluster_->Violations();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[1].find("never held partition"), std::string::npos) << v[1];

  // After a rebalance the former owner answers 0x07 without a record: a client may still
  // hold the configuration that named it.
  cluster_->Rebalance();
  EXPECT_EQ(c0->Call(0x01, k0, SetExtras(0, 0), "v", b->PartitionOf(k0)).status, 0x07);
  EXPECT_EQ(cluster_->Violations().size(), 2u);

  // Memcached buckets: the key's ketama server takes it quietly, the other node records it.
  const int owner = cluster_->KetamaNodeOf("anything", false);
  ASSERT_GE(owner, 0);
  // With two nodes, 1 - owner is the node that does not own the key.
  for (int node : {owner, 1 - owner}) {
    auto c = Connect(node);
    c->Hello({0x08});
    ASSERT_EQ(c->Plain("admin", "secret"), 0);
    ASSERT_EQ(c->Select("m"), 0);
    EXPECT_EQ(c->Call(0x01, "anything", SetExtras(0, 0), "v", 0).status, 0);
  }
  v = cluster_->Violations();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NE(v[2].find("its ketama server is node " + std::to_string(owner)), std::string::npos)
      << v[2];
}

// ---------------------------------------------------------------- faults

TEST_F(KvFixture, WriteFaultSwitches) {
  Boot(BasicSpec());
  auto c = Login();
  auto b = cluster_->FindBucket("b");
  // Sends n sets with keys "f0" to "f<n-1>" and counts the answers that carry status want.
  auto count = [&](int n, uint16_t want) {
    int hits = 0;
    for (int i = 0; i < n; ++i) {
      std::string k = "f" + std::to_string(i);
      if (c->Call(0x01, k, SetExtras(0, 0), "v", b->PartitionOf(k)).status == want) ++hits;
    }
    return hits;
  };
  FaultSpec f;
  f.tmpfail_fraction = 0.5;
  cluster_->SetFaults(f);
  // Exactly 20 of 40 are expected, so the fraction is applied exactly per request, not at random.
  // The default status for these refusals is 0x86.
  EXPECT_EQ(count(40, 0x86), 20);
  for (uint16_t status : {0x82, 0x85}) {
    f.tmpfail_status = status;
    cluster_->SetFaults(f);
    EXPECT_EQ(count(40, status), 20) << status;
  }
  f = FaultSpec{};
  f.locked_fraction = 0.25;
  cluster_->SetFaults(f);
  EXPECT_EQ(count(40, 0x09), 10);
  f = FaultSpec{};
  f.nmv_first_write_per_partition = true;
  cluster_->SetFaults(f);
  // 16 partitions: one refusal each, then writes go through.
  EXPECT_EQ(count(200, 0x07), 16);
}

TEST_F(KvFixture, RebalanceMidRun) {
  Boot(BasicSpec(2));
  FaultSpec f;
  f.rebalance_after_writes = 5;
  cluster_->SetFaults(f);
  auto c = Login(0);
  auto b = cluster_->FindBucket("b");
  int64_t rev = cluster_->Revision();
  std::vector<std::string> mine;
  // The eight keys are all chosen on node 0, so every refusal comes from the rebalance.
  for (int i = 0; mine.size() < 8; ++i) {
    std::string k = "r" + std::to_string(i);
    if (b->Partition(b->PartitionOf(k)).active_node == 0) mine.push_back(k);
  }
  int ok = 0, nmv = 0;
  for (const auto& k : mine) {
    uint16_t st = c->Call(0x01, k, SetExtras(0, 0), "v", b->PartitionOf(k)).status;
    ok += st == 0;
    nmv += st == 0x07;
  }
  // Five writes succeed; once the rebalance they trigger has happened, the remaining three are
  // refused with 0x07.
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(nmv, 3);
  EXPECT_GT(cluster_->Revision(), rev);
}

TEST_F(KvFixture, ConnectionClosedAfterPackets) {
  Boot(BasicSpec());
  FaultSpec f;
  f.close_after_packets = 6;
  f.close_after_packets_times = 1;
  cluster_->SetFaults(f);
  auto c = Login();  // HELLO, SASL, SELECT: 3 packets
  auto b = cluster_->FindBucket("b");
  EXPECT_EQ(c->Call(0x01, "a", SetExtras(0, 0), "v", b->PartitionOf("a")).status, 0);
  EXPECT_EQ(c->Call(0x01, "a", SetExtras(0, 0), "v", b->PartitionOf("a")).status, 0);
  // HELLO, SASL, SELECT and two sets make five packets, so this set is the sixth. The connection
  // is closed, and the test expects status 0xffff for it.
  EXPECT_EQ(c->Call(0x01, "a", SetExtras(0, 0), "v", b->PartitionOf("a")).status, 0xffff);
  // Only one connection is closed that way.
  auto again = Login();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(again->Call(0x01, "a", SetExtras(0, 0), "v", b->PartitionOf("a")).status, 0);
  }
}

TEST_F(KvFixture, DelayedDroppedAndSilentAnswers) {
  Boot(BasicSpec());
  auto c = Login();
  auto b = cluster_->FindBucket("b");
  FaultSpec f;
  f.answer_delay_ms = 300;
  cluster_->SetFaults(f);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Call(0x01, "a", SetExtras(0, 0), "v", b->PartitionOf("a")).status, 0);
  // The delay holds only the answer; the elapsed time must be at least the configured 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // Non-data requests are not held up behind a delayed answer.
  c->Send(0x01, "a", SetExtras(0, 0), "v", b->PartitionOf("a"));
  c->Send(0x0a);
  auto first = c->Read();
  ASSERT_TRUE(first);
  // The NOOP is sent after the delayed set but is answered first.
  EXPECT_EQ(first->opcode, 0x0a);
  auto second = c->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->opcode, 0x01);

  f = FaultSpec{};
  f.silent_opcodes = {0xb5};
  cluster_->SetFaults(f);
  // The short timeout lets Read give up on the silent opcode; the NOOP afterwards shows the
  // connection still works.
  c->SetTimeout(200);
  c->Send(0xb5);
  EXPECT_FALSE(c->Read());
  c->SetTimeout(5000);
  EXPECT_EQ(c->Call(0x0a).status, 0);

  f = FaultSpec{};
  f.drop_answer_fraction = 0.5;
  cluster_->SetFaults(f);
  for (int i = 0; i < 4; ++i) c->Send(0x01, "d", SetExtras(0, 0), "v", b->PartitionOf("d"));
  // The NOOP is always answered and follows the four sets, so it marks the point where the count
  // stops; half of the four answers, 2, are expected.
  c->Send(0x0a);
  int answers = 0;
  for (;;) {
    auto p = c->Read();
    ASSERT_TRUE(p);
    if (p->opcode == 0x0a) break;
    ++answers;
  }
  EXPECT_EQ(answers, 2);
}

TEST_F(KvFixture, RefusedAuthAccessAndMissingBucket) {
  Boot(BasicSpec());
  struct Case {
    const char* name;
    FaultSpec faults;
    uint16_t auth, select;
  };
  FaultSpec auth;
  auth.refuse_auth = true;
  FaultSpec access;
  access.refuse_bucket_access = true;
  FaultSpec missing;
  missing.missing_buckets = {"b"};
  // Each case gives the expected PLAIN status and then the expected selection status.
  Case cases[] = {{"auth", auth, 0x20, 0x24},
                  {"access", access, 0, 0x24},
                  {"missing", missing, 0, 0x01},
                  {"none", FaultSpec{}, 0, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    cluster_->SetFaults(tc.faults);
    auto c = Connect();
    c->Hello({0x08});
    EXPECT_EQ(c->Plain("admin", "secret"), tc.auth);
    EXPECT_EQ(c->Select("b"), tc.select);
  }
}

// ---------------------------------------------------------------- TLS

struct TlsMaterial {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  // KvServer takes its own reference to the server context, so freeing it here at the end of the
  // test body does not pull it from under the servers stopped later in TearDown.
  ~TlsMaterial() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

void MakeTls(TlsMaterial& m) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  m.server = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(m.server, cert);
  SSL_CTX_use_PrivateKey(m.server, key);
  m.client = SSL_CTX_new(TLS_client_method());
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(KvFixture, TlsConnections) {
  TlsMaterial m;
  MakeTls(m);
  KvTlsOptions tls;
  tls.enabled = true;
  tls.ctx = m.server;
  Boot(BasicSpec(), tls);
  EXPECT_TRUE(servers_[0]->IsTls());
  auto c = Connect(0, m.client);
  c->Hello({0x08, 0x04});
  EXPECT_EQ(c->Plain("admin", "secret"), 0);
  EXPECT_EQ(c->Select("b"), 0);
  auto b = cluster_->FindBucket("b");
  std::string big(100000, 'x');
  // A 100000-byte value exceeds one TLS record, so it is written and read across several records.
  EXPECT_EQ(c->Call(0x01, "t", SetExtras(0, 0), big, b->PartitionOf("t")).status, 0);
  EXPECT_EQ(c->Call(0x00, "t", {}, {}, b->PartitionOf("t")).value, big);
  // Connections through the TLS listener are logged under the service "kv-tls".
  EXPECT_EQ(cluster_->RequestLog().back().service, "kv-tls");
}

TEST_F(KvFixture, MalformedPacketsEndTheConnection) {
  Boot(BasicSpec());
  auto c = Connect();
  std::string bad = testclient::Encode(0x0a, {}, {}, {}, 0, 1);
  bad[0] = 0x42;  // unknown magic
  c->SendRaw(bad);
  // An unknown magic makes ParsePacket return -1, and the server then closes the connection.
  EXPECT_FALSE(c->Read());
  auto big = Connect();
  std::string huge = testclient::Encode(0x01, "k", {}, {}, 0, 1);
  // A top body-length byte of 0x7f claims at least 0x7f000000 bytes, far over kMaxBody, which is
  // 0x10000000.
  huge[8] = 0x7f;  // body far above the limit
  big->SendRaw(huge);
  EXPECT_FALSE(big->Read());
}

}  // namespace
}  // namespace testcluster
