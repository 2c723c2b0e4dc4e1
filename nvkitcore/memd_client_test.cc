#include "nvkitcore/memd_client.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/manual_clock.h"
#include "backup/utils/thread_end_for_test.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/fake_kv_peer_for_test.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using backup::utils::Eventually;
using backup::utils::kTestPatience;
using Clock = std::chrono::steady_clock;

// Records what the client reports to its parent.
class RecordingParent : public MemdClientParent {
 public:
  bool UseOrphanReport() const override { return true; }
  void RecordOrphanResponse(const MemdQResponse& response, const MemdClient&) override {
    std::lock_guard lock(mu_);
    orphans_.push_back(response.packet.opaque);
  }
  std::vector<std::uint32_t> Orphans() const {
    std::lock_guard lock(mu_);
    return orphans_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint32_t> orphans_;
};

// Collects the completions of requests.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  struct Entry {
    std::string key;
    std::shared_ptr<MemdQResponse> response;
    Error err;
  };
  std::vector<Entry> entries;

  MemdCallback Callback() {
    return [this](const std::shared_ptr<MemdQResponse>& response,
                  const std::shared_ptr<MemdQRequest>& request, const Error& err) {
      std::lock_guard lock(mu);
      entries.push_back({request->packet.key, response, err});
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTestPatience, [&] { return entries.size() >= n; });
  }
  std::vector<Entry> Snapshot() {
    std::lock_guard lock(mu);
    return entries;
  }
};

std::shared_ptr<MemdQRequest> NewRequest(std::string key, MemdCallback cb,
                                         CommandCode opcode = cmd::kGet) {
  MemdPacket p;
  p.magic = kReqMagic;
  p.opcode = opcode;
  p.key = std::move(key);
  return std::make_shared<MemdQRequest>(std::move(p), std::move(cb));
}

std::shared_ptr<MemdClient> Connect(
    const std::string& address, std::shared_ptr<MemdClientParent> parent = nullptr,
    std::shared_ptr<backup::utils::Clock> clock = backup::utils::Clock::Real()) {
  auto conn = DialMemdConn(address, nullptr, Clock::now() + kTestPatience);
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return nullptr;
  return MemdClient::New(std::move(parent), *conn, std::move(clock));
}

// Echoes every request back with its key as the value.
void EchoScript(PeerConn& conn, int) {
  MemdPacket p;
  while (conn.ReadPacket(p)) conn.Write(PeerConn::Reply(p, 0, p.key));
}

TEST(MemdClientTest, OpaquesStartAtOneAndResponsesMatchOutOfOrder) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket a, b;
    if (!conn.ReadPacket(a) || !conn.ReadPacket(b)) return;
    EXPECT_EQ(a.opaque, 1u);
    EXPECT_EQ(b.opaque, 2u);
    conn.Write(PeerConn::Reply(b, 0, "second"));
    conn.Write(PeerConn::Reply(a, 0, "first"));
    MemdPacket rest;
    while (conn.ReadPacket(rest)) {
    }
  });
  auto client = Connect(peer.Address());
  Completions done;
  auto a = NewRequest("a", done.Callback());
  auto b = NewRequest("b", done.Callback());
  ASSERT_FALSE(client->SendRequest(a));
  ASSERT_FALSE(client->SendRequest(b));
  ASSERT_TRUE(done.WaitFor(2));
  auto got = done.Snapshot();
  EXPECT_EQ(got[0].key, "b");
  EXPECT_EQ(got[0].response->packet.value, "second");
  EXPECT_EQ(got[1].key, "a");
  EXPECT_EQ(got[1].response->packet.value, "first");
  EXPECT_EQ(got[1].response->source_addr, peer.Address());
  EXPECT_EQ(got[1].response->source_conn_id, client->ConnId());
  EXPECT_FALSE(got[0].err);
  client->Close();
  EXPECT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
}

TEST(MemdClientTest, WrongOpaqueIsAnOrphanAndStatusBecomesItsError) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket p;
    if (!conn.ReadPacket(p)) return;
    MemdPacket wrong = PeerConn::Reply(p);
    wrong.opaque = 999;
    conn.Write(wrong);
    conn.Write(PeerConn::Reply(p, kStatusKeyNotFound, "missing"));
    if (!conn.ReadPacket(p)) return;
    conn.Write(PeerConn::Reply(p, 0x4f));
    while (conn.ReadPacket(p)) {
    }
  });
  auto parent = std::make_shared<RecordingParent>();
  auto client = Connect(peer.Address(), parent);
  Completions done;
  ASSERT_FALSE(client->SendRequest(NewRequest("a", done.Callback())));
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_FALSE(client->SendRequest(NewRequest("b", done.Callback())));
  ASSERT_TRUE(done.WaitFor(2));
  auto got = done.Snapshot();
  EXPECT_EQ(got[0].err, ErrKeyNotFound());
  ASSERT_TRUE(got[0].response);
  EXPECT_EQ(got[0].response->packet.value, "missing");
  ASSERT_NE(got[1].err.As<KvError>(), nullptr);
  EXPECT_EQ(got[1].err.As<KvError>()->Code(), 0x4f);
  EXPECT_EQ(parent->Orphans(), std::vector<std::uint32_t>{999});
  client->Close();
}

TEST(MemdClientTest, DeadConnectionFailsInFlightRequestsInOrder) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket p;
    for (int i = 0; i < 3; ++i) {
      if (!conn.ReadPacket(p)) return;
    }
    // Half a response, then hang up.
    std::string wire;
    AppendMemdPacket(PeerConn::Reply(p, 0, "partial"), wire);
    conn.WriteRaw(wire.substr(0, 30));
  });
  auto client = Connect(peer.Address());
  Completions done;
  for (const char* key : {"one", "two", "three"}) {
    ASSERT_FALSE(client->SendRequest(NewRequest(key, done.Callback())));
  }
  ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
  auto got = done.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  const char* order[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].key, order[i]);
    EXPECT_EQ(got[i].err, ErrNetwork());
    EXPECT_EQ(got[i].response, nullptr);
  }
  EXPECT_TRUE(client->IsClosed());
  EXPECT_EQ(client->SendRequest(NewRequest("late", done.Callback())), ErrCancelled());
}

TEST(MemdClientTest, CloseFailsInFlightRequests) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket p;
    while (conn.ReadPacket(p)) {
    }
  });
  auto client = Connect(peer.Address());
  Completions done;
  for (const char* key : {"x", "y", "z"}) {
    ASSERT_FALSE(client->SendRequest(NewRequest(key, done.Callback())));
  }
  EXPECT_FALSE(client->Close());
  ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
  auto got = done.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "x");
  EXPECT_EQ(got[2].key, "z");
  for (const auto& e : got) EXPECT_EQ(e.err, ErrNetwork());
}

// Whoever closes a client can wait until nothing of it runs any more: at the end of a
// run a reader still finishing would race the process's exit.
TEST(MemdClientTest, WaitClosedReturnsOnceTheReaderHasEnded) {
  FakeKvPeer peer(EchoScript);
  auto client = Connect(peer.Address());
  std::atomic<bool> reader_ended{false};
  Completions done;
  ASSERT_FALSE(client->SendRequest(
      NewRequest("k", [&](const auto& response, const auto& request, const Error& err) {
        backup::utils::ThreadEndMarker::Arm(&reader_ended);
        done.Callback()(response, request, err);
      })));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_FALSE(client->Close());
  client->WaitClosed();
  EXPECT_TRUE(client->CloseNotify().WaitFor(std::chrono::seconds(0)));
  EXPECT_TRUE(reader_ended.load());
}

TEST(MemdClientTest, CancelBeforeAndAfterSending) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeKvPeer peer([&](PeerConn& conn, int) {
    MemdPacket p;
    if (!conn.ReadPacket(p)) return;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    conn.Write(PeerConn::Reply(p, 0, "late"));  // answers a cancelled request
    while (conn.ReadPacket(p)) conn.Write(PeerConn::Reply(p));
  });
  auto parent = std::make_shared<RecordingParent>();
  auto client = Connect(peer.Address(), parent);
  Completions done;

  auto before = NewRequest("before", done.Callback());
  EXPECT_TRUE(before->Cancel());
  EXPECT_EQ(client->SendRequest(before), ErrCancelled());
  EXPECT_EQ(before->waiting_in.load(), nullptr);

  auto after = NewRequest("after", done.Callback());
  ASSERT_FALSE(client->SendRequest(after));
  EXPECT_EQ(after->waiting_in.load(), client);
  EXPECT_TRUE(after->Cancel());
  EXPECT_FALSE(after->Cancel());
  EXPECT_EQ(after->waiting_in.load(), nullptr);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();

  auto next = NewRequest("next", done.Callback());
  ASSERT_FALSE(client->SendRequest(next));
  ASSERT_TRUE(done.WaitFor(1));
  auto got = done.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "next");
  EXPECT_FALSE(next->Cancel());  // completed: too late
  EXPECT_EQ(parent->Orphans().size(), 1u);
  client->Close();
}

TEST(MemdClientTest, PersistentRequestStaysUntilAFailure) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket p;
    if (!conn.ReadPacket(p)) return;
    conn.Write(PeerConn::Reply(p, 0, "1"));
    conn.Write(PeerConn::Reply(p, 0, "2"));
    conn.Write(PeerConn::Reply(p, kStatusTmpFail, "3"));
    conn.Write(PeerConn::Reply(p, 0, "4"));  // nobody waits any more
    while (conn.ReadPacket(p)) {
    }
  });
  auto parent = std::make_shared<RecordingParent>();
  auto client = Connect(peer.Address(), parent);
  Completions done;
  auto stream = NewRequest("stream", done.Callback());
  stream->persistent = true;
  ASSERT_FALSE(client->SendRequest(stream));
  ASSERT_TRUE(done.WaitFor(3));
  EXPECT_TRUE(Eventually([&] { return !parent->Orphans().empty(); }));
  auto got = done.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].err);
  EXPECT_FALSE(got[1].err);
  EXPECT_EQ(got[2].err, ErrTmpFail());
  EXPECT_EQ(parent->Orphans().size(), 1u);
  EXPECT_EQ(stream->waiting_in.load(), nullptr);
  client->Close();
}

// The acknowledgement counts the bytes that arrived, also when the event's callback took
// its key and value out of the packet (as the stream decoder does for its observer).
TEST(MemdClientTest, StreamNoopsAreAnsweredAndEventsAcknowledged) {
  for (const bool callback_takes_bytes : {false, true}) {
    SCOPED_TRACE(callback_takes_bytes ? "callback takes the bytes" : "callback reads the bytes");
    std::mutex mu;
    std::vector<MemdPacket> from_client;
    FakeKvPeer peer([&](PeerConn& conn, int) {
      MemdPacket stream_req;
      if (!conn.ReadPacket(stream_req)) return;
      MemdPacket noop;
      noop.magic = kReqMagic;
      noop.opcode = cmd::kDcpNoop;
      noop.opaque = 77;
      conn.Write(noop);
      for (int i = 0; i < 3; ++i) {
        // 24 + 8 extras + 4 key + 24 value = 60 bytes.
        MemdPacket m;
        m.magic = kReqMagic;
        m.opcode = cmd::kDcpMutation;
        m.opaque = stream_req.opaque;
        m.extras = std::string(8, '\0');
        m.key = "doc" + std::to_string(i);
        m.value = std::string(24, 'v');
        conn.Write(m);
      }
      MemdPacket p;
      while (conn.ReadPacket(p)) {
        std::lock_guard lock(mu);
        from_client.push_back(p);
      }
    });
    auto client = Connect(peer.Address());
    client->SetDcpBufferSize(200);  // acknowledged from 100 bytes on
    Completions done;
    std::vector<std::string> keys;  // appended on the change-stream worker, read after Close
    auto stream = NewRequest(
        "stream",
        [&, record = done.Callback()](const std::shared_ptr<MemdQResponse>& response,
                                      const std::shared_ptr<MemdQRequest>& request,
                                      const Error& err) {
          if (response && response->packet.opcode == cmd::kDcpMutation) {
            if (callback_takes_bytes) {
              keys.push_back(std::move(response->packet.key));
              std::string value = std::move(response->packet.value);
            } else {
              keys.push_back(response->packet.key);
            }
          }
          record(response, request, err);
        },
        0x53);
    stream->persistent = true;
    ASSERT_FALSE(client->SendRequest(stream));
    ASSERT_TRUE(done.WaitFor(3));
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return from_client.size() >= 2;
    }));
    client->Close();
    ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[0], "doc0");
    EXPECT_EQ(keys[2], "doc2");
    std::lock_guard lock(mu);
    ASSERT_EQ(from_client.size(), 2u);
    EXPECT_EQ(from_client[0].magic, kResMagic);
    EXPECT_EQ(from_client[0].opcode, cmd::kDcpNoop);
    EXPECT_EQ(from_client[0].opaque, 77u);
    EXPECT_EQ(from_client[1].opcode, cmd::kDcpBufferAck);
    EXPECT_EQ(from_client[1].extras, std::string("\0\0\0\x78", 4));  // 120 after two events
  }
}

TEST(MemdClientTest, CompressionRules) {
  std::mutex mu;
  std::vector<MemdPacket> seen;
  FakeKvPeer peer([&](PeerConn& conn, int) {
    MemdPacket p;
    while (conn.ReadPacket(p)) {
      {
        std::lock_guard lock(mu);
        seen.push_back(p);
      }
      MemdPacket reply = PeerConn::Reply(p);
      // Answer with the value compressed, as a server does.
      snappy::Compress("hello hello hello hello", 23, &reply.value);
      reply.datatype = kDatatypeSnappy;
      conn.Write(reply);
    }
  });
  auto client = Connect(peer.Address());
  client->SetFeatures({kMemdFeatureSnappy});
  const std::string compressible(33, 'a');
  struct Case {
    CommandCode opcode;
    std::string value;
    std::uint8_t datatype;
    bool compressed;
  } cases[] = {
      {cmd::kSet, std::string(32, 'a'), 0, false},        // exactly the minimum size
      {cmd::kSet, compressible, 0, true},                 // one byte more
      {cmd::kReplace, compressible, 0, true},             // every store opcode
      {cmd::kSetMeta, compressible, 0, false},            // never SET_WITH_META
      {cmd::kSet, compressible, kDatatypeSnappy, false},  // already compressed
      {cmd::kSet, "0123456789abcdefghijklmnopqrstuvwxyzABCDEF", 0, false},  // ratio too high
  };
  Completions done;
  for (const Case& c : cases) {
    auto r = NewRequest("k", done.Callback(), c.opcode);
    r->packet.value = c.value;
    r->packet.datatype = c.datatype;
    ASSERT_FALSE(client->SendRequest(r));
  }
  ASSERT_TRUE(done.WaitFor(std::size(cases)));
  for (const auto& e : done.Snapshot()) {
    EXPECT_EQ(e.response->packet.value, "hello hello hello hello");
    EXPECT_EQ(e.response->packet.datatype & kDatatypeSnappy, 0);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool flagged = (seen[i].datatype & kDatatypeSnappy) != 0;
    if (cases[i].compressed) {
      EXPECT_TRUE(flagged) << i;
      std::string plain;
      ASSERT_TRUE(snappy::Uncompress(seen[i].value.data(), seen[i].value.size(), &plain));
      EXPECT_EQ(plain, cases[i].value);
    } else {
      EXPECT_EQ(seen[i].value, cases[i].value) << i;
      EXPECT_EQ(flagged, cases[i].datatype == kDatatypeSnappy) << i;
    }
  }
  client->Close();
}

// A compressed value that does not decode, or whose claimed length is over the packet
// limit, is a protocol error of its own packet: the request gets it (naming the key), the
// connection and its other requests carry on.
TEST(MemdClientTest, BadCompressedValuesFailOnlyTheirRequest) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket p;
    if (!conn.ReadPacket(p)) return;
    MemdPacket bad = PeerConn::Reply(p, 0, "\x05garbage");
    bad.datatype = kDatatypeSnappy;
    conn.Write(bad);  // undecodable
    if (!conn.ReadPacket(p)) return;
    // A varint claiming about 4 GiB.
    MemdPacket huge = PeerConn::Reply(p, 0, std::string("\xfe\xff\xff\xff\x0f", 5) + "x");
    huge.datatype = kDatatypeSnappy;
    huge.key = "doc-7";
    conn.Write(huge);
    while (conn.ReadPacket(p)) conn.Write(PeerConn::Reply(p, 0, "fine"));
  });
  auto client = Connect(peer.Address());
  Completions done;
  ASSERT_FALSE(client->SendRequest(NewRequest("first", done.Callback())));
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_FALSE(client->SendRequest(NewRequest("second", done.Callback())));
  ASSERT_TRUE(done.WaitFor(2));
  ASSERT_FALSE(client->SendRequest(NewRequest("third", done.Callback())));
  ASSERT_TRUE(done.WaitFor(3));
  auto got = done.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "first");
  EXPECT_TRUE(got[0].err.Is(ErrMalformedPacket())) << got[0].err.Message();
  EXPECT_TRUE(got[0].err.Is(ErrProtocol())) << got[0].err.Message();
  EXPECT_NE(got[0].err.Message().find("`first`"), std::string::npos) << got[0].err.Message();
  EXPECT_EQ(got[1].key, "second");
  EXPECT_TRUE(got[1].err.Is(ErrProtocol())) << got[1].err.Message();
  EXPECT_NE(got[1].err.Message().find("`doc-7`"), std::string::npos) << got[1].err.Message();
  EXPECT_EQ(got[2].key, "third");
  EXPECT_FALSE(got[2].err);
  EXPECT_EQ(got[2].response->packet.value, "fine");
  EXPECT_FALSE(client->IsClosed());
  client->Close();
}

// A packet whose framing cannot be trusted ends the connection; the request it was
// meant for learns the protocol error (naming the packet and its key), the others that
// were in flight the network error.
TEST(MemdClientTest, UnreadablePacketEndsTheConnectionAndKeepsItsError) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket a, b, c;
    if (!conn.ReadPacket(a) || !conn.ReadPacket(b) || !conn.ReadPacket(c)) return;
    MemdPacket m;
    m.magic = kReqMagic;
    m.opcode = cmd::kDcpMutation;
    m.vbucket = 3;
    m.opaque = b.opaque;
    m.extras = std::string(28, '\0');
    m.key = "doc-3";
    std::string wire;
    AppendMemdPacket(m, wire);
    wire[8] = static_cast<char>(0xff);  // a body of about 4 GiB
    conn.WriteRaw(wire);
    MemdPacket rest;
    while (conn.ReadPacket(rest)) {
    }
  });
  auto client = Connect(peer.Address());
  Completions done;
  std::vector<std::shared_ptr<MemdQRequest>> requests;
  for (const char* key : {"a", "b", "c"}) {
    requests.push_back(NewRequest(key, done.Callback(), 0x53));
    requests.back()->persistent = true;
    ASSERT_FALSE(client->SendRequest(requests.back()));
  }
  ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
  auto got = done.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) {
    EXPECT_EQ(e.response, nullptr);
    if (e.key == "b") {
      EXPECT_TRUE(e.err.Is(ErrProtocol())) << e.err.Message();
      EXPECT_NE(e.err.Message().find("`doc-3`"), std::string::npos) << e.err.Message();
      EXPECT_NE(e.err.Message().find("vbucket 3"), std::string::npos) << e.err.Message();
    } else {
      EXPECT_EQ(e.err, ErrNetwork()) << e.key;
    }
  }
}

namespace {

// A peer script step by step: the test tells it what to send next and waits until the
// client has answered (or has read what was sent before a no-op, since the client reads
// in order).
struct ScriptedPeer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MemdPacket> to_send;
  std::size_t noops_answered = 0;
  bool done = false;
  std::uint32_t stream_opaque = 0;  // the stream request's, once Run took it

  // Sends `packets` and waits until the client has answered the no-ops among them.
  bool SendAndAwaitNoops(std::vector<MemdPacket> packets) {
    std::unique_lock lock(mu);
    std::size_t want = noops_answered;
    for (const auto& p : packets) want += p.opcode == cmd::kDcpNoop;
    for (auto& p : packets) to_send.push_back(std::move(p));
    cv.notify_all();
    return cv.wait_for(lock, kTestPatience, [&] { return noops_answered >= want; });
  }
  // Waits until the script has taken the stream request (stream_opaque set by Run).
  bool AwaitStreamRequest() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTestPatience, [&] { return stream_opaque != 0; });
  }
  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // The script: takes the stream request, then sends what the test asks for and counts the
  // client's no-op answers.
  void Run(PeerConn& conn) {
    MemdPacket request;
    if (!conn.ReadPacket(request)) return;
    {
      std::lock_guard lock(mu);
      stream_opaque = request.opaque;
      cv.notify_all();
    }
    std::thread answers([&] {
      MemdPacket p;
      while (conn.ReadPacket(p)) {
        if (p.opcode != cmd::kDcpNoop) continue;
        std::lock_guard lock(mu);
        ++noops_answered;
        cv.notify_all();
      }
    });
    for (;;) {
      std::vector<MemdPacket> batch;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done || !to_send.empty(); });
        if (done) break;
        batch.swap(to_send);
      }
      for (const auto& p : batch) conn.Write(p);
    }
    conn.Close();
    answers.join();
  }
};

MemdPacket Noop() {
  MemdPacket noop;
  noop.magic = kReqMagic;
  noop.opcode = cmd::kDcpNoop;
  noop.opaque = 5;
  return noop;
}

MemdPacket StreamMutation(std::uint32_t opaque, int n) {
  MemdPacket m;
  m.magic = kReqMagic;
  m.opcode = cmd::kDcpMutation;
  m.opaque = opaque;
  m.extras = std::string(28, '\0');
  m.key = "doc" + std::to_string(n);
  m.value = std::string(100, 'v');
  return m;
}

// A stream whose callback the test holds up: the worker sits in the callback of the first
// mutation until the test lets it go.
struct HeldStream {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> events;  // keys of mutations, "error: ..." for an error

  std::shared_ptr<MemdQRequest> Request() {
    auto stream = NewRequest(
        "stream",
        [this](const std::shared_ptr<MemdQResponse>& response, const std::shared_ptr<MemdQRequest>&,
               const Error& err) {
          std::unique_lock lock(mu);
          events.push_back(err ? "error: " + err.Message() : response->packet.key);
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        },
        0x53);
    stream->persistent = true;
    return stream;
  }
  bool WaitForEvents(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTestPatience, [&] { return events.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

}  // namespace

// While the worker waits in a stream callback (a slow disk behind the export's writer),
// the reader goes on reading: the server's no-ops are answered at once, they count for
// liveness, and the connection stays open however long the callback takes; the events
// read meanwhile reach the stream in order once the callback returns.
TEST(MemdClientTest, ReaderAnswersNoopsWhileTheWorkerWaitsInACallback) {
  ScriptedPeer script;
  FakeKvPeer peer([&](PeerConn& conn, int) { script.Run(conn); });
  auto clock = std::make_shared<backup::utils::ManualClock>();
  auto client = Connect(peer.Address(), nullptr, clock);
  ASSERT_TRUE(client);
  client->SetDcpBufferSize(MemdClient::kDcpFlowControlBufferSize);
  HeldStream held;
  ASSERT_FALSE(client->SendRequest(held.Request()));
  ASSERT_TRUE(script.AwaitStreamRequest());
  const std::uint32_t opaque = script.stream_opaque;
  const std::chrono::seconds period(180);
  client->WatchLiveness(period);
  ASSERT_TRUE(script.SendAndAwaitNoops({StreamMutation(opaque, 0)}));
  ASSERT_TRUE(held.WaitForEvents(1));  // the worker now waits in the callback
  // A no-op every period for ten periods, with mutations between them.
  for (int i = 1; i <= 10; ++i) {
    clock->Advance(period);
    ASSERT_TRUE(script.SendAndAwaitNoops({StreamMutation(opaque, i), Noop()}))
        << "no-op " << i << " was not answered while the worker waited";
    EXPECT_FALSE(client->CheckLiveness());
    EXPECT_FALSE(client->IsClosed());
  }
  held.Release();
  ASSERT_TRUE(held.WaitForEvents(11));
  auto events = held.Events();
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(events[i], "doc" + std::to_string(i));
  script.Finish();
  ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
}

// When the connection ends while the worker is in a callback, with events read and queued
// behind it: ended by the server, the queued events are still resolved, in order; closed
// by its owner, they are dropped unresolved. Either way the stream hears of the network
// error after the last event it resolved and of nothing after it, so it reopens from there
// and no event is resolved twice or lost.
TEST(MemdClientTest, EventsQueuedWhenTheConnectionEnds) {
  struct Case {
    const char* name;
    bool server_ends;  // else the client is closed
    std::vector<std::string> events;
  };
  const std::string network_error = "error: " + ErrNetwork().Message();
  const Case cases[] = {
      {"the server ends the connection", true, {"doc0", "doc1", "doc2", "doc3", network_error}},
      {"the client is closed", false, {"doc0", network_error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer script;
    FakeKvPeer peer([&](PeerConn& conn, int) { script.Run(conn); });
    auto client = Connect(peer.Address());
    HeldStream held;
    ASSERT_FALSE(client->SendRequest(held.Request()));
    ASSERT_TRUE(script.AwaitStreamRequest());
    const std::uint32_t opaque = script.stream_opaque;
    ASSERT_TRUE(script.SendAndAwaitNoops({StreamMutation(opaque, 0)}));
    ASSERT_TRUE(held.WaitForEvents(1));
    // Read and queued (the no-op behind them was answered), not resolved.
    ASSERT_TRUE(script.SendAndAwaitNoops(
        {StreamMutation(opaque, 1), StreamMutation(opaque, 2), StreamMutation(opaque, 3), Noop()}));
    if (c.server_ends) {
      script.Finish();
      ASSERT_TRUE(Eventually([&] { return client->IsClosed(); }));
    } else {
      client->Close();
    }
    held.Release();
    ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
    EXPECT_EQ(held.Events(), c.events);
    script.Finish();
  }
}

// Liveness: every packet counts, no-ops included; a connection closes once twice the
// period passes without one (its requests fail with the network error), and a packet
// within that time keeps it. The clock is moved by hand, so no test waits for real time.
TEST(MemdClientTest, SilentConnectionIsClosedAfterTwiceThePeriod) {
  ScriptedPeer script;
  FakeKvPeer peer([&](PeerConn& conn, int) { script.Run(conn); });
  auto clock = std::make_shared<backup::utils::ManualClock>();
  auto client = Connect(peer.Address(), nullptr, clock);
  ASSERT_TRUE(client);
  Completions done;
  ASSERT_FALSE(client->SendRequest(NewRequest("waiting", done.Callback())));
  const std::chrono::seconds period(180);
  client->WatchLiveness(period);
  clock->Advance(std::chrono::seconds(359));
  EXPECT_FALSE(client->CheckLiveness());
  ASSERT_TRUE(script.SendAndAwaitNoops({Noop()}));  // at 359 s: alive for 360 s more
  clock->Advance(std::chrono::seconds(359));
  EXPECT_FALSE(client->CheckLiveness());
  EXPECT_FALSE(client->IsClosed());
  clock->Advance(std::chrono::seconds(1));
  client->CheckLiveness();  // (or the watch's own timer, if it came first)
  EXPECT_TRUE(client->IsClosed());
  ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
  auto got = done.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].err, ErrNetwork());
  script.Finish();
}

// The watch's own timer closes a quiet connection.
TEST(MemdClientTest, LivenessWatchClosesAQuietConnectionByItself) {
  FakeKvPeer peer([](PeerConn& conn, int) {
    MemdPacket p;
    while (conn.ReadPacket(p)) {
    }
  });
  auto client = Connect(peer.Address());
  Completions done;
  ASSERT_FALSE(client->SendRequest(NewRequest("waiting", done.Callback())));
  client->WatchLiveness(std::chrono::milliseconds(20));
  ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(done.Snapshot()[0].err, ErrNetwork());
}

TEST(MemdClientTest, ConcurrentSendersAndCancels) {
  FakeKvPeer peer(EchoScript);
  auto client = Connect(peer.Address());
  constexpr int kThreads = 4, kPerThread = 300;
  std::atomic<int> completed{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = NewRequest("k" + std::to_string(t) + "-" + std::to_string(i),
                            [&](const std::shared_ptr<MemdQResponse>& resp,
                                const std::shared_ptr<MemdQRequest>& req, const Error& err) {
                              EXPECT_FALSE(err);
                              EXPECT_EQ(resp->packet.value, req->packet.key);
                              completed.fetch_add(1);
                            });
        ASSERT_FALSE(client->SendRequest(r));
        if (i % 3 == 0 && r->Cancel()) cancelled.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(
      Eventually([&] { return completed.load() + cancelled.load() == kThreads * kPerThread; }));
  EXPECT_EQ(completed.load() + cancelled.load(), kThreads * kPerThread);
  client->Close();
  ASSERT_TRUE(client->CloseNotify().WaitFor(kTestPatience));
}

}  // namespace
}  // namespace nvkitcore
