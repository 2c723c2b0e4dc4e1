// The change-stream side of the KV service, checked with the minimal client.
#include <gtest/gtest.h>
#include <snappy.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/cluster/kv_fixture_test.h"

namespace testcluster {
namespace {

using testclient::Be;
using testclient::FromBe;
using testclient::Packet;

// KV fixture with helpers for change-stream tests: opening a producer connection, building
// stream-request extras and reading one stream to its end.
class DcpTest : public KvFixture {
 protected:
  // Logs in with the given hello features and opens a producer named "backup-b-1-0"; a second Open
  // reuses the name. The 180-second no-op interval keeps no-ops out of a test's reads unless the
  // test lowers it. A non-zero `buffer` turns on flow control with that many bytes.
  std::unique_ptr<testclient::Client> Open(std::vector<uint16_t> features = {0x08},
                                           uint64_t buffer = 0) {
    auto c = Login(0, features);
    std::string open;
    Be(open, 0, 4);
    Be(open, 1, 4);  // producer
    EXPECT_EQ(c->Call(0x50, "backup-b-1-0", open).status, 0);
    EXPECT_EQ(c->Call(0x5e, "enable_noop", {}, "true").status, 0);
    EXPECT_EQ(c->Call(0x5e, "set_noop_interval", {}, "180").status, 0);
    if (buffer) {
      EXPECT_EQ(c->Call(0x5e, "connection_buffer_size", {}, std::to_string(buffer)).status, 0);
    }
    return c;
  }

  // The 48 bytes of a stream request in big-endian order: a 4-byte flags word, a zero word, start
  // and end seqno, the partition uuid, and the snapshot start and end.
  static std::string StreamExtras(uint64_t start, uint64_t end, uint64_t uuid = 0,
                                  uint64_t snap_start = 0, uint64_t snap_end = 0,
                                  uint32_t flags = 0x20) {
    std::string e;
    Be(e, flags, 4);
    Be(e, 0, 4);
    Be(e, start, 8);
    Be(e, end, 8);
    Be(e, uuid, 8);
    Be(e, snap_start, 8);
    Be(e, snap_end, 8);
    return e;
  }

  // Reads one stream's packets up to its end; returns them (end included).
  std::vector<Packet> ReadStream(testclient::Client& c, uint32_t opaque) {
    std::vector<Packet> out;
    for (;;) {
      auto p = c.Read();
      if (!p) {
        ADD_FAILURE() << "stream did not end";
        return out;
      }
      if (p->opaque != opaque) continue;
      out.push_back(*p);
      if (p->opcode == 0x55) return out;
    }
  }
};

TEST_F(DcpTest, StreamOfPreloadedDocuments) {
  // 300 documents spread over four partitions. Every 7th has a binary value with datatype 0, every
  // 5th expires at 100, and every 11th is deleted with an empty value; i = 0 is both binary and
  // deleted. Then every 13th from 1 (1, 14, 27, ...) is expired.
  Boot(BasicSpec(1, 4));
  auto b = cluster_->FindBucket("b");
  std::vector<Document> docs;
  for (int i = 0; i < 300; ++i) {
    Document d;
    d.key = "doc-" + std::to_string(i);
    d.value = i % 7 == 0 ? std::string("\x00\x01\xfe", 3) : "{\"n\":" + std::to_string(i) + "}";
    d.datatype = i % 7 == 0 ? 0 : 1;
    d.flags = static_cast<uint32_t>(i);
    d.expiry = i % 5 == 0 ? 100 : 0;
    if (i % 11 == 0) {
      d.state = DocState::kDeleted;
      d.value = "";
    }
    docs.push_back(d);
  }
  b->Preload(docs);
  for (int i = 1; i < 300; i += 13) b->Expire("doc-" + std::to_string(i));
  std::map<std::string, Document> want;
  // Expected documents come from the bucket's dump, which carries the seqno, rev seqno and cas the
  // bucket gave each one.
  for (const auto& d : b->Dump()) want[d.key] = d;

  auto c = Open();
  // An unknown control key is refused with 0x04.
  EXPECT_EQ(c->Call(0x5e, "no_such_control", {}, "1").status, 0x04);
  std::map<std::string, Packet> got;
  for (uint16_t vb = 0; vb < 4; ++vb) {
    PartitionInfo info = b->Partition(vb);
    // The failover log of a new partition is 16 bytes, one entry of uuid and seqno. Its uuid is
    // the partition's, and the stream answer must repeat the same log.
    Packet fl = c->Call(0x54, {}, {}, {}, vb);
    ASSERT_EQ(fl.status, 0);
    ASSERT_EQ(fl.value.size(), 16u);
    EXPECT_EQ(FromBe(fl.value, 0, 8), info.uuid);
    uint32_t opaque = c->Send(0x53, {}, StreamExtras(0, info.high_seqno, info.uuid), {}, vb);
    auto resp = c->Read();
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->magic, 0x81);
    ASSERT_EQ(resp->status, 0);
    EXPECT_EQ(resp->value, fl.value);
    auto packets = ReadStream(*c, opaque);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets.front().opcode, 0x56);  // snapshot marker first
    // The one snapshot marker spans from 0 to the partition's high seqno.
    EXPECT_EQ(FromBe(packets.front().extras, 0, 8), 0u);
    EXPECT_EQ(FromBe(packets.front().extras, 8, 8), info.high_seqno);
    EXPECT_EQ(packets.back().opcode, 0x55);
    // The end packet's first extras word is 0 for a stream that ran to its end.
    EXPECT_EQ(FromBe(packets.back().extras, 0, 4), 0u);
    uint64_t last = 0;
    // The packets between the marker and the end must have strictly rising seqnos.
    for (size_t i = 1; i + 1 < packets.size(); ++i) {
      const Packet& p = packets[i];
      EXPECT_EQ(p.vbucket, vb);
      uint64_t seqno = FromBe(p.extras, 0, 8);
      EXPECT_GT(seqno, last);
      last = seqno;
      got[p.key] = p;
    }
  }
  // Every document is seen exactly once across all partitions, deleted and expired ones included.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, d] : want) {
    const Packet& p = got[key];
    SCOPED_TRACE(key);
    // This consumer did not ask for expiry opcodes: expirations come as deletions.
    uint8_t op = d.state == DocState::kLive ? 0x57 : 0x58;
    EXPECT_EQ(p.opcode, op);
    EXPECT_EQ(FromBe(p.extras, 0, 8), d.seqno);
    EXPECT_EQ(FromBe(p.extras, 8, 8), d.rev_seqno);
    EXPECT_EQ(p.cas, d.cas);
    if (op == 0x57) {
      // A mutation's 31 extras bytes hold the seqno at 0, rev seqno at 8, flags at 16 and expiry
      // at 20. A deletion has only 18 bytes of extras.
      ASSERT_EQ(p.extras.size(), 31u);
      EXPECT_EQ(FromBe(p.extras, 16, 4), d.flags);
      EXPECT_EQ(FromBe(p.extras, 20, 4), d.expiry);
      EXPECT_EQ(p.value, d.value);
      EXPECT_EQ(p.datatype, d.datatype);
    } else {
      EXPECT_EQ(p.extras.size(), 18u);
    }
  }
}

TEST_F(DcpTest, RollbackAndRangeRules) {
  Boot(BasicSpec(1, 1));
  auto b = cluster_->FindBucket("b");
  // Keys k0..k9 take seqnos 1..10 under the first uuid. The failover entry then starts a new
  // branch at 10, and k10..k14 bring the high seqno to 15.
  for (int i = 0; i < 10; ++i) b->Preload({{"k" + std::to_string(i), "v"}});
  uint64_t old_uuid = b->Partition(0).uuid;
  b->AddFailoverEntry(0);  // branch of old_uuid ends at 10
  for (int i = 10; i < 15; ++i) b->Preload({{"k" + std::to_string(i), "v"}});
  uint64_t uuid = b->Partition(0).uuid;
  // Worked cases: starting at 12 on the old branch, which ended at 10, rolls back to 10. Starting
  // at 20 past the high seqno 15 rolls back to 15. An unknown uuid rolls back to 0. A start after
  // the end, or a start of 9 outside the snapshot 10..12, is a range error (0x22) with no
  // rollback.
  struct Case {
    const char* name;
    uint64_t start, end, uuid, snap_start, snap_end;
    uint16_t status;
    uint64_t rollback_to;
  } cases[] = {
      {"from zero", 0, 15, 0, 0, 0, 0, 0},
      {"current branch", 12, 15, uuid, 12, 12, 0, 0},
      {"old branch inside", 8, 15, old_uuid, 8, 8, 0, 0},
      {"old branch past its end", 12, 15, old_uuid, 11, 12, 0x23, 10},
      {"unknown uuid", 5, 15, 777, 5, 5, 0x23, 0},
      {"beyond high seqno", 20, 30, uuid, 20, 20, 0x23, 15},
      {"start after end", 9, 5, uuid, 9, 9, 0x22, 0},
      {"outside snapshot", 9, 15, uuid, 10, 12, 0x22, 0},
  };
  auto c = Open();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Packet p = c->Call(0x53, {},
                       StreamExtras(tc.start, tc.end, tc.uuid, tc.snap_start, tc.snap_end), {}, 0);
    ASSERT_EQ(p.status, tc.status);
    if (tc.status == 0x23) {
      ASSERT_EQ(p.value.size(), 8u);
      EXPECT_EQ(FromBe(p.value, 0, 8), tc.rollback_to);
    }
    if (tc.status == 0) {
      // The two 16-byte entries: the current uuid first, then the first branch, whose seqno is 0.
      EXPECT_EQ(p.value.size(), 32u);  // two failover entries, newest first
      EXPECT_EQ(FromBe(p.value, 0, 8), uuid);
      EXPECT_EQ(FromBe(p.value, 24, 8), 0u);
      // The stream is drained so that its packets do not mix with the next case's answer.
      ReadStream(*c, p.opaque);
    }
  }
  // The dcp_rollback fault makes even a valid request from 0 roll back to 0.
  FaultSpec f;
  f.dcp_rollback = true;
  cluster_->SetFaults(f);
  Packet forced = c->Call(0x53, {}, StreamExtras(0, 15), {}, 0);
  EXPECT_EQ(forced.status, 0x23);
  EXPECT_EQ(FromBe(forced.value, 0, 8), 0u);
}

TEST_F(DcpTest, StreamRequestsGoToTheActiveNode) {
  // With two nodes and two partitions, partition 1 is active on node 1. A request for it on node 0
  // answers 0x07 with a cluster map whose entry for partition 1 names node 1.
  Boot(BasicSpec(2, 2));
  auto c = Open();
  Packet nmv = c->Call(0x53, {}, StreamExtras(0, 0), {}, 1);
  EXPECT_EQ(nmv.status, 0x07);
  EXPECT_EQ(nlohmann::json::parse(nmv.value)["vBucketServerMap"]["vBucketMap"][1][0], 1);
  Packet p = c->Call(0x53, {}, StreamExtras(0, 0), {}, 0);
  EXPECT_EQ(p.status, 0);
  auto end = ReadStream(*c, p.opaque);  // empty partition: ends at once
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].opcode, 0x55);
}

// 60 documents with 100-byte values against a 2048-byte buffer. Each mutation counts 24 + 31 + key
// + 100, about 160 bytes, so the producer must wait for an acknowledgement after roughly 13
// mutations.
TEST_F(DcpTest, FlowControlWaitsForAcknowledgements) {
  Boot(BasicSpec(1, 1));
  auto b = cluster_->FindBucket("b");
  std::vector<Document> docs;
  for (int i = 0; i < 60; ++i) docs.push_back({"key-" + std::to_string(i), std::string(100, 'v')});
  b->Preload(docs);
  const uint64_t buffer = 2048;
  auto c = Open({0x08}, buffer);
  uint32_t opaque = c->Send(0x53, {}, StreamExtras(0, 60), {}, 0);
  ASSERT_EQ(c->Read()->status, 0);
  c->SetTimeout(100);
  int mutations = 0;
  uint64_t unacked = 0;
  int idle = 0;
  bool ended = false;
  while (!ended) {
    auto p = c->Read();
    if (!p) {
      // With a 100 ms timeout, 50 empty reads (about 5 seconds) before the buffer is full count as
      // a stalled producer.
      if (unacked < buffer) {
        // A slow producer, not a waiting one; it must not stall here.
        ASSERT_LT(++idle, 50) << "producer stopped before filling the buffer";
        continue;
      }
      // Stalled: the producer waits for us, with no more than one packet
      // beyond the buffer outstanding.
      EXPECT_LT(unacked, buffer + 200);
      idle = 0;
      // The acknowledgement carries the byte count read since the last one, and the count then
      // starts again from zero.
      std::string ack;
      Be(ack, unacked, 4);
      c->SendRaw(testclient::Encode(0x5d, {}, ack, {}, 0, 0));
      unacked = 0;
      continue;
    }
    if (p->opaque != opaque) continue;
    unacked += 24 + p->extras.size() + p->key.size() + p->value.size();
    if (p->opcode == 0x57) ++mutations;
    ended = p->opcode == 0x55;
  }
  EXPECT_EQ(mutations, 60);
}

TEST_F(DcpTest, NoopsAtTheNegotiatedInterval) {
  Boot(BasicSpec(1, 1));
  auto c = Open();
  // The interval is in seconds. A value that is not a number is refused with 0x04.
  EXPECT_EQ(c->Call(0x5e, "set_noop_interval", {}, "1").status, 0);
  EXPECT_EQ(c->Call(0x5e, "set_noop_interval", {}, "x").status, 0x04);
  c->SetTimeout(3000);
  auto p = c->Read();
  ASSERT_TRUE(p);
  // The producer's no-op arrives as a request (magic 0x80) and is answered with a response (magic
  // 0x81) that echoes its opaque.
  EXPECT_EQ(p->magic, 0x80);
  EXPECT_EQ(p->opcode, 0x5c);
  c->SendRaw(testclient::Encode(0x5c, {}, {}, {}, 0, p->opaque, 0, 0, 0x81));
  EXPECT_EQ(c->Call(0x0a).status, 0);  // connection still served
}

// A consumer that answers no no-op for a whole no-op interval is closed, as a data service
// closes it: one that goes on reading, and one that reads nothing while the producer waits
// to write to it (a no-op that falls due then waits behind the stream's bytes, and is as
// unanswered).
TEST_F(DcpTest, AConsumerThatAnswersNoNoopIsClosed) {
  // 32 documents of 1 MiB each, so a stream that nobody reads fills the socket buffers.
  Boot(BasicSpec(1, 1));
  auto b = cluster_->FindBucket("b");
  constexpr int kDocs = 32;  // of 1 MiB: more than a socket's buffers hold
  for (int i = 0; i < kDocs; ++i) {
    b->Preload({{"big-" + std::to_string(i), std::string(std::size_t{1} << 20, 'v')}});
  }
  {
    auto c = Open();
    EXPECT_EQ(c->Call(0x5e, "set_noop_interval", {}, "1").status, 0);
    c->SetTimeout(60000);
    int noops = 0;
    while (auto p = c->Read()) noops += p->opcode == 0x5c;
    EXPECT_GE(noops, 1);
    EXPECT_EQ(cluster_->NoopTimeouts(), 1u);
  }
  {
    auto c = Open();
    EXPECT_EQ(c->Call(0x5e, "set_noop_interval", {}, "1").status, 0);
    // The stream is requested but nothing is read, so the producer blocks on the full socket. Its
    // no-op waits behind the data, and the connection is closed as the second timeout.
    Packet r = c->Call(0x53, {}, StreamExtras(0, kDocs, b->Partition(0).uuid, 0, kDocs), {}, 0);
    ASSERT_EQ(r.status, 0);
    // Within a generous bound (the close is due two seconds in).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cluster_->NoopTimeouts() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(cluster_->NoopTimeouts(), 2u);
    // What was sent before is still there to read, but the stream never ends.
    c->SetTimeout(60000);
    bool ended = false;
    while (auto p = c->Read()) ended = ended || p->opcode == 0x55;
    EXPECT_FALSE(ended);
  }
}

TEST_F(DcpTest, CompressionOnlyWhenNegotiatedOrForced) {
  Boot(BasicSpec(1, 1));
  auto b = cluster_->FindBucket("b");
  // A value Snappy shrinks, a small one, and one it cannot shrink (no repeats at all).
  std::string big(500, 'z'), small = "{\"a\":1}", dense;
  for (int i = 0; i < 256; ++i) dense.push_back(static_cast<char>(i));
  b->Preload({{"big", big, 0, 0, 1}, {"small", small, 0, 0, 1}, {"dense", dense, 0, 0, 0}});
  struct Case {
    const char* name;
    std::vector<uint16_t> features;
    bool force;
    std::set<std::string> compressed;  // keys whose values go out compressed
  } cases[] = {{"plain", {0x08}, false, {}},
               {"negotiated", {0x08, 0x0a}, false, {"big"}},
               {"forced", {0x08}, true, {"big", "small", "dense"}},
               {"negotiated and forced", {0x08, 0x0a}, true, {"big", "small", "dense"}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FaultSpec f;
    f.dcp_force_compression = tc.force;
    cluster_->SetFaults(f);
    auto c = Open(tc.features);
    uint32_t opaque = c->Send(0x53, {}, StreamExtras(0, 3), {}, 0);
    ASSERT_EQ(c->Read()->status, 0);
    auto packets = ReadStream(*c, opaque);
    // Five packets: a marker, three mutations and the end.
    ASSERT_EQ(packets.size(), 5u);
    for (size_t i = 1; i < 4; ++i) {
      const Packet& m = packets[i];
      SCOPED_TRACE(m.key);
      const Document want = *b->Get(m.key);
      // Bit 0x02 marks a Snappy value; the JSON bit 0x01 must stay as it was stored.
      EXPECT_EQ((m.datatype & 0x02) != 0, tc.compressed.count(m.key) == 1);
      EXPECT_EQ(m.datatype & 0x01, want.datatype);
      std::string plain = m.value;
      if (m.datatype & 0x02) {
        ASSERT_TRUE(snappy::Uncompress(m.value.data(), m.value.size(), &plain));
      }
      EXPECT_EQ(plain, want.value);
    }
  }
}

// Preloading "e" gives seqno 1 and expiring it gives seqno 2, so each stream from 0 to 2 holds a
// marker, one removal and the end.
TEST_F(DcpTest, ExpiriesAreDeletionsUnlessTheConsumerAsks) {
  Boot(BasicSpec(1, 1));
  auto b = cluster_->FindBucket("b");
  b->Preload({{"e", "{\"e\":1}", 0, 0, 1}});
  ASSERT_TRUE(b->Expire("e"));
  for (const char* asked : {"", "false", "true"}) {
    SCOPED_TRACE(std::string("enable_expiry_opcode=") + asked);
    auto c = Open();
    if (*asked) {
      EXPECT_EQ(c->Call(0x5e, "enable_expiry_opcode", {}, asked).status, 0);
    }
    uint32_t opaque = c->Send(0x53, {}, StreamExtras(0, 2), {}, 0);
    ASSERT_EQ(c->Read()->status, 0);
    auto packets = ReadStream(*c, opaque);
    ASSERT_EQ(packets.size(), 3u);
    const Packet& p = packets[1];
    EXPECT_EQ(p.key, "e");
    // Only the exact value "true" turns on the expiry opcode 0x59. Leaving it unset or "false"
    // sends a deletion (0x58). Both have 18-byte extras and an empty value.
    EXPECT_EQ(p.opcode, std::string(asked) == "true" ? 0x59 : 0x58);
    EXPECT_EQ(p.extras.size(), 18u);
    EXPECT_EQ(p.value, "");
  }
  auto c = Open();
  // A value other than "true" or "false" is refused with 0x04.
  EXPECT_EQ(c->Call(0x5e, "enable_expiry_opcode", {}, "yes").status, 0x04);
}

TEST_F(DcpTest, ASecondProducerOfTheSameNameClosesTheFirst) {
  Boot(BasicSpec(1, 1));
  auto first = Open();
  auto other = Login();
  std::string open;
  Be(open, 0, 4);
  Be(open, 1, 4);
  EXPECT_EQ(other->Call(0x50, "another-name", open).status, 0);
  // `second` opens with the same fixed name as `first`. `other`, opened under another name, must
  // stay served.
  auto second = Open();  // same name as the first
  // The first connection is closed: its next read sees the end of the connection.
  first->Send(0x0a, {}, {}, {}, 0);
  EXPECT_FALSE(first->Read());
  EXPECT_EQ(second->Call(0x0a).status, 0);
  EXPECT_EQ(other->Call(0x0a).status, 0);
}

TEST_F(DcpTest, RefusedRightsAnswerNoAccess) {
  ClusterSpec spec = BasicSpec(1, 1);
  // Users that can log in to no bucket list but with some rights refused. A refused "stream"
  // blocks only opening a producer. Refused "stats" and "failover_log" block only those two
  // requests.
  spec.users.push_back({"streamless", "pw", {}, {"stream"}});
  spec.users.push_back({"statless", "pw", {}, {"stats", "failover_log"}});
  Boot(spec);
  std::string open;
  Be(open, 0, 4);
  Be(open, 1, 4);
  auto as = [&](const std::string& user) {
    auto c = Connect();
    c->Hello({0x08});
    EXPECT_EQ(c->Plain(user, "pw"), 0);
    EXPECT_EQ(c->Select("b"), 0);
    return c;
  };
  auto streamless = as("streamless");
  EXPECT_EQ(streamless->Call(0x50, "n", open).status, 0x24);
  EXPECT_EQ(streamless->Call(0x10, "vbucket-details").status, 0);
  EXPECT_EQ(streamless->Call(0x54, {}, {}, {}, 0).status, 0);
  auto statless = as("statless");
  EXPECT_EQ(statless->Call(0x50, "n", open).status, 0);
  EXPECT_EQ(statless->Call(0x10, "vbucket-details").status, 0x24);
  EXPECT_EQ(statless->Call(0x54, {}, {}, {}, 0).status, 0x24);
}

// Each stream ends with status 2 after three items, and the client resumes from the last
// mutation's seqno. For 7 items that gives 3 + 3 + 1 over three rounds, and only the last end has
// status 0.
TEST_F(DcpTest, StreamsThatEndEarly) {
  Boot(BasicSpec(1, 1));
  auto b = cluster_->FindBucket("b");
  for (int i = 0; i < 7; ++i) b->Preload({{"k" + std::to_string(i), "v"}});
  FaultSpec f;
  f.dcp_end_early_after = 3;
  f.dcp_end_early_status = 2;
  cluster_->SetFaults(f);
  auto c = Open();
  uint64_t start = 0;
  int rounds = 0;
  for (;;) {
    ++rounds;
    Packet r = c->Call(0x53, {}, StreamExtras(start, 7, b->Partition(0).uuid, start, 7), {}, 0);
    ASSERT_EQ(r.status, 0);
    auto packets = ReadStream(*c, r.opaque);
    uint32_t code = static_cast<uint32_t>(FromBe(packets.back().extras, 0, 4));
    for (const auto& p : packets) {
      if (p.opcode == 0x57) start = FromBe(p.extras, 0, 8);
    }
    if (code == 0) break;
    EXPECT_EQ(code, 2u);
    ASSERT_LT(rounds, 10);
  }
  EXPECT_EQ(start, 7u);
  EXPECT_EQ(rounds, 3);  // 3 + 3 + 1 items
}

TEST_F(DcpTest, OpenEndedStreamsFollowNewWrites) {
  Boot(BasicSpec(1, 1));
  auto b = cluster_->FindBucket("b");
  b->Preload({{"first", "1"}});
  auto c = Open();
  // An end seqno of all ones keeps the stream open, so a write made after the request is streamed
  // as well.
  Packet r = c->Call(0x53, {}, StreamExtras(0, ~uint64_t{0}), {}, 0);
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> keys;
  auto w = Login();
  while (keys.size() < 2) {
    auto p = c->Read();
    ASSERT_TRUE(p);
    if (p->opcode == 0x57) {
      keys.push_back(p->key);
      if (keys.size() == 1) {
        EXPECT_EQ(w->Call(0x01, "second", SetExtras(0, 0), "2", 0).status, 0);
      }
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "second"}));
  // Closing the stream works once. The second close answers 0x01 because no stream is open.
  EXPECT_EQ(c->Call(0x52, {}, {}, {}, 0).status, 0);  // close the stream
  EXPECT_EQ(c->Call(0x52, {}, {}, {}, 0).status, 0x01);
}

// A connection that sends a given number of stream items and hangs up; one whose streams
// wait for no-ops first; a request with a closing opcode; snapshots of a bounded span.
TEST_F(DcpTest, ConnectionFaultsOfTheChangeStream) {
  // Each block sets one fault, opens a new producer on partition 0 and streams seqnos 1..7.
  Boot(BasicSpec(1, 1));
  auto b = cluster_->FindBucket("b");
  for (int i = 0; i < 7; ++i) b->Preload({{"k" + std::to_string(i), "v"}});
  const uint64_t uuid = b->Partition(0).uuid;
  {
    FaultSpec f;
    f.dcp_close_after_items = 3;
    cluster_->SetFaults(f);
    auto c = Open();
    Packet r = c->Call(0x53, {}, StreamExtras(0, 7, uuid, 0, 7), {}, 0);
    ASSERT_EQ(r.status, 0);
    int mutations = 0;
    while (auto p = c->Read()) mutations += p->opcode == 0x57;
    EXPECT_EQ(mutations, 3);
  }
  {
    FaultSpec f;
    f.dcp_close_after_items = 0;  // before any packet of the stream
    cluster_->SetFaults(f);
    auto c = Open();
    Packet r = c->Call(0x53, {}, StreamExtras(0, 7, uuid, 0, 7), {}, 0);
    ASSERT_EQ(r.status, 0);
    int stream_packets = 0;
    while (auto p = c->Read()) stream_packets += p->opaque == r.opaque;
    EXPECT_EQ(stream_packets, 0);
  }
  {
    FaultSpec f;
    f.dcp_hold_noops = 2;
    cluster_->SetFaults(f);
    auto c = Open();
    EXPECT_EQ(c->Call(0x5e, "set_noop_interval", {}, "1").status, 0);
    c->SetTimeout(10000);
    Packet r = c->Call(0x53, {}, StreamExtras(0, 7, uuid, 0, 7), {}, 0);
    ASSERT_EQ(r.status, 0);
    int noops = 0;
    // The stream's first packet must wait until at least two no-ops have been answered.
    for (;;) {
      auto p = c->Read();
      ASSERT_TRUE(p);
      if (p->opcode == 0x5c) {
        ++noops;
        c->SendRaw(testclient::Encode(0x5c, {}, {}, {}, 0, p->opaque, 0, 0, 0x81));
        continue;
      }
      if (p->opaque == r.opaque) break;
    }
    EXPECT_GE(noops, 2);
  }
  {
    FaultSpec f;
    f.close_on_opcodes = {0x53};
    cluster_->SetFaults(f);
    auto c = Open();
    c->Send(0x53, {}, StreamExtras(0, 7, uuid, 0, 7), {}, 0);
    // The stream request gets no answer because the connection is closed on that opcode.
    EXPECT_FALSE(c->Read());  // no answer: the connection ended
  }
  {
    FaultSpec f;
    f.dcp_snapshot_span = 3;
    cluster_->SetFaults(f);
    auto c = Open();
    Packet r = c->Call(0x53, {}, StreamExtras(0, 7, uuid, 0, 7), {}, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<std::pair<uint64_t, uint64_t>> markers;
    for (const auto& p : ReadStream(*c, r.opaque)) {
      if (p.opcode == 0x56) markers.emplace_back(FromBe(p.extras, 0, 8), FromBe(p.extras, 8, 8));
    }
    // With a span of 3, seqnos 1..7 are cut into snapshots 0..3, 4..6 and 7..7; the first starts
    // at the requested 0.
    std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 3}, {4, 6}, {7, 7}};
    EXPECT_EQ(markers, want);
  }
}

// The stream packet of one key in each broken form; the other documents go out intact.
TEST_F(DcpTest, MalformedStreamPackets) {
  // Finds three keys in "m0"'s partition and breaks only the middle one. Its extras are cut to 8
  // bytes, its partition is moved to the next one or to 104 (beyond the four partitions), or its
  // datatype claims Snappy with a header stating more than 2^31 bytes.
  Boot(BasicSpec(1, 4));
  auto b = cluster_->FindBucket("b");
  std::vector<std::string> keys;
  const uint16_t vb = b->PartitionOf("m0");
  for (int i = 0; keys.size() < 3; ++i) {
    std::string k = "m" + std::to_string(i);
    if (b->PartitionOf(k) == vb) keys.push_back(k);
  }
  for (const auto& k : keys) b->Preload({{k, "{\"a\":1}", 0, 0, 1}});
  const uint64_t high = b->HighSeqno(vb);
  struct Case {
    std::string kind;
    size_t extras;
    uint16_t vbucket;
    uint8_t datatype;
  } cases[] = {
      {"short_extras", 8, vb, 1},
      {"foreign_partition", 31, static_cast<uint16_t>((vb + 1) % 4), 1},
      {"beyond_map", 31, 104, 1},
      {"snappy_claim", 31, vb, 1 | 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FaultSpec f;
    f.dcp_malformed_key = keys[1];
    f.dcp_malformed_kind = c.kind;
    cluster_->SetFaults(f);
    auto conn = Open();
    Packet r = conn->Call(0x53, {}, StreamExtras(0, high, b->Partition(vb).uuid, 0, high), {}, vb);
    ASSERT_EQ(r.status, 0);
    std::vector<Packet> mutations;
    for (const auto& p : ReadStream(*conn, r.opaque)) {
      if (p.opcode == 0x57) mutations.push_back(p);
    }
    ASSERT_EQ(mutations.size(), 3u);
    EXPECT_EQ(mutations[0].extras.size(), 31u);
    EXPECT_EQ(mutations[1].key, keys[1]);
    EXPECT_EQ(mutations[1].extras.size(), c.extras);
    EXPECT_EQ(mutations[1].vbucket, c.vbucket);
    EXPECT_EQ(mutations[1].datatype, c.datatype);
    if (c.kind == "snappy_claim") {
      size_t claimed = 0;
      ASSERT_TRUE(snappy::GetUncompressedLength(mutations[1].value.data(),
                                                mutations[1].value.size(), &claimed));
      EXPECT_GT(claimed, size_t{1} << 31);
    }
    // The mutation after the broken one goes out intact, in the right partition.
    EXPECT_EQ(mutations[2].vbucket, vb);
  }
}

}  // namespace
}  // namespace testcluster
