// The requests the agent's write operations build, seen in the queue of an agent whose only
// partition has no server (so nothing is sent), and their response handling.

#include <gtest/gtest.h>

#include "nvkitcore/agent.h"
#include "nvkitcore/errors.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;

// Tests Agent's write operations by reading back the requests they leave queued. The fixture's
// agent maps every vbucket to server -1, so a request is queued but never written to a connection.
// Req turns an operation's result into its queued MemdQRequest. Answer takes that request off its
// queue and fires its callback as a connection would. The tests cover the packets built by Set,
// Remove, SetMeta and DeleteMeta, how a response's CAS and extras reach the callback, the
// queue-size limit, and over-long keys.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

class AgentKvOpsTest : public ::testing::Test {
 protected:
  // Every test starts from an agent built with MaxQueueSize 0; FullQueueIsAnImmediateError
  // rebuilds it with a limit of 2.
  void SetUp() override { Make(0); }

  void Make(std::int64_t max_queue) {
    // Make may be called again from inside a test, so the agent made by SetUp is closed before it
    // is replaced.
    if (agent_) agent_->Close();
    AgentConfig config;
    config.BucketName = "b";
    config.MaxQueueSize = max_queue;
    auto core = AgentCore::NewUnbootstrapped(config, nullptr);
    // The empty routing is first swapped for a placeholder with rev_id -1, lower than the rev_id 1
    // of the config applied below.
    auto placeholder = std::make_shared<RouteData>();
    placeholder->rev_id = -1;
    core->Routing().Update(nullptr, placeholder);
    // Four vbuckets, matching the four rows of the map below; the tests expect a key's vbucket to
    // be NvCrc(key) % 4.
    core->SetNumVbuckets(4);
    RouteConfig route;
    route.rev_id = 1;
    route.bkt_type = BucketType::kVbucket;
    route.kv_server_list = {"127.0.0.1:1"};
    route.mgmt_ep_list = {"http://127.0.0.1:1"};
    // Each of the four rows holds the single index -1 instead of a server index.
    route.vb_map = std::make_shared<VbucketMap>(std::vector<std::vector<int>>(4, {-1}), 0);
    core->ApplyConfig(std::make_shared<const RouteConfig>(route));
    agent_ = std::make_unique<Agent>(core);
  }

  // A fatal ASSERT cannot be used in a function that returns a value, so a failed result is
  // reported with EXPECT and turned into nullptr. A request of another type also comes back as
  // nullptr from the cast. Callers stop on that with ASSERT_TRUE(req).
  static std::shared_ptr<MemdQRequest> Req(
      const backup::utils::Result<std::shared_ptr<PendingOp>>& op) {
    EXPECT_TRUE(op.ok()) << op.error().Message();
    return op.ok() ? std::dynamic_pointer_cast<MemdQRequest>(*op) : nullptr;
  }

  // Runs the request's callback as its connection would with a successful answer.
  static void Answer(const std::shared_ptr<MemdQRequest>& req, std::uint64_t cas,
                     std::string extras) {
    auto resp = std::make_shared<MemdQResponse>();
    resp->packet.magic = kResMagic;
    resp->packet.cas = cas;
    resp->packet.extras = std::move(extras);
    // Taking the request off the queue first matches what a connection does before calling back;
    // the assertion stops the test if the request was no longer queued.
    ASSERT_TRUE(req->queued_with.load()->Remove(req));
    req->TryCallback(resp, Error());
  }

  // Owned by the fixture and replaced on each call to Make.
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentKvOpsTest, StoreRequestLayout) {
  auto req = Req(
      agent_->Set("key", "value", 0x02000006, 0, [](Cas, const MutationToken&, const Error&) {}));
  ASSERT_TRUE(req);
  const MemdPacket& p = req->packet;
  EXPECT_EQ(p.magic, kReqMagic);
  EXPECT_EQ(p.opcode, 0x01);
  EXPECT_EQ(p.datatype, 0);
  EXPECT_EQ(p.cas, 0u);
  // Flags 0x02000006 are written big-endian as 02 00 00 06, followed by the expiry 0 as four zero
  // bytes.
  EXPECT_EQ(p.extras, Bytes({0x02, 0, 0, 0x06, 0, 0, 0, 0}));
  EXPECT_EQ(p.key, "key");
  EXPECT_EQ(p.value, "value");
  EXPECT_EQ(req->replica_idx, 0);
  EXPECT_FALSE(req->persistent);
  EXPECT_EQ(p.vbucket, NvCrc("key") % 4);
}

TEST_F(AgentKvOpsTest, DeleteCarriesTheCasInTheHeader) {
  auto req = Req(agent_->Remove("key", 5, [](Cas, const MutationToken&, const Error&) {}));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->packet.opcode, 0x04);
  // Remove puts its CAS argument into the header and sends neither extras nor a value.
  EXPECT_EQ(req->packet.cas, 5u);
  EXPECT_TRUE(req->packet.extras.empty());
  EXPECT_TRUE(req->packet.value.empty());
}

TEST_F(AgentKvOpsTest, WithMetadataRequestLayout) {
  for (bool del : {false, true}) {
    auto cb = [](Cas, const MutationToken&, const Error&) {};
    // Both calls get the same arguments. 0x01 becomes the packet datatype and 0x04 the options
    // word. 0x11223344 and 0x55 become flags and expiry. The eighth argument, 5, lands in the CAS
    // field, and the ninth, 0x0102, in the revision field, which comes first in the extras. "xyz"
    // is appended after its two-byte length 3.
    auto op =
        del ? agent_->DeleteMeta("k", "val", "xyz", 0x01, 0x04, 0x11223344, 0x55, 5, 0x0102, cb)
            : agent_->SetMeta("k", "val", "xyz", 0x01, 0x04, 0x11223344, 0x55, 5, 0x0102, cb);
    auto req = Req(op);
    ASSERT_TRUE(req);
    const MemdPacket& p = req->packet;
    EXPECT_EQ(p.opcode, del ? 0xa8 : 0xa2);
    EXPECT_EQ(p.cas, 0u);  // the CAS travels in the extras only
    EXPECT_EQ(p.datatype, 0x01);
    EXPECT_EQ(p.value, "val");                                            // also for the delete
    EXPECT_EQ(p.extras, Bytes({0x11, 0x22, 0x33, 0x44,                    // flags
                               0,    0,    0,    0x55,                    // expiry
                               0,    0,    0,    0,    0, 0, 0x01, 0x02,  // revision
                               0,    0,    0,    0,    0, 0, 0,    5,     // CAS
                               0,    0,    0,    0x04,                    // options
                               0,    3,                                   // extra's length
                               'x',  'y',  'z'}));
  }
}

TEST_F(AgentKvOpsTest, ResponsesReachTheCallbacks) {
  // The starting values differ from everything the callback should receive, so each check below
  // shows that the callback overwrote them.
  Cas got_cas = 1;
  MutationToken got_token{1, 1, 1};
  Error got_err = ErrTimeout();
  auto req =
      Req(agent_->Set("key", "v", 0, 0, [&](Cas cas, const MutationToken& t, const Error& e) {
        got_cas = cas;
        got_token = t;
        got_err = e;
      }));
  ASSERT_TRUE(req);
  // Sixteen bytes of extras: the first eight, big-endian, give VbUuid 9 and the next eight give
  // SeqNo 3. VbId comes from the request's vbucket, not from the response.
  Answer(req, 77, Bytes({0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_FALSE(got_err);
  EXPECT_EQ(got_cas, 77u);
  EXPECT_EQ(got_token.VbId, req->packet.vbucket);
  EXPECT_EQ(got_token.VbUuid, 9u);
  EXPECT_EQ(got_token.SeqNo, 3u);

  auto bare =
      Req(agent_->Set("other", "v", 0, 0, [&](Cas cas, const MutationToken& t, const Error& e) {
        got_cas = cas;
        got_token = t;
        got_err = e;
      }));
  // With no extras, the CAS still arrives but the token is left default.
  Answer(bare, 78, "");
  EXPECT_EQ(got_cas, 78u);
  EXPECT_EQ(got_token, MutationToken{});

  auto failed =
      Req(agent_->Set("f", "v", 0, 0, [&](Cas cas, const MutationToken& t, const Error& e) {
        got_cas = cas;
        got_token = t;
        got_err = e;
      }));
  // A failure delivered with no response gives CAS 0 and an empty token, and passes the error
  // through.
  ASSERT_TRUE(failed->queued_with.load()->Remove(failed));
  failed->TryCallback(nullptr, ErrKeyExists());
  EXPECT_EQ(got_cas, 0u);
  EXPECT_EQ(got_token, MutationToken{});
  EXPECT_TRUE(got_err.Is(ErrKeyExists()));
}

TEST_F(AgentKvOpsTest, FullQueueIsAnImmediateError) {
  // A queue limit of 2: the first two writes are queued and the third is refused.
  Make(2);
  int calls = 0;
  auto cb = [&](Cas, const MutationToken&, const Error&) { ++calls; };
  ASSERT_TRUE(agent_->Set("a", "v", 0, 0, cb).ok());
  ASSERT_TRUE(agent_->Set("b", "v", 0, 0, cb).ok());
  auto refused = agent_->Set("c", "v", 0, 0, cb);
  ASSERT_FALSE(refused.ok());
  // The refusal is the operation's returned result, not a callback.
  EXPECT_TRUE(refused.error().Is(ErrOverload()));
  agent_->Close();
  EXPECT_EQ(calls, 2);  // the two queued ones fail with ErrShutdown; the refused one never calls
  // After Close, a new write is refused at once with ErrShutdown.
  EXPECT_TRUE(agent_->Set("d", "v", 0, 0, cb).error().Is(ErrShutdown()));
}

// A key longer than the 16-bit key length of a request is refused before anything is
// queued, by every write, with a final error naming its length; one that fits is queued.
TEST_F(AgentKvOpsTest, KeysARequestCannotCarryAreRefusedAtOnce) {
  int calls = 0;
  auto cb = [&](Cas, const MutationToken&, const Error&) { ++calls; };
  // 65536 is one byte past the limit; 70000 is well past it.
  for (std::size_t length : {std::size_t{65536}, std::size_t{70000}}) {
    const std::string key(length, 'k');
    const backup::utils::Result<std::shared_ptr<PendingOp>> refused[] = {
        agent_->Set(key, "v", 0, 0, cb),
        agent_->Remove(key, 0, cb),
        agent_->SetMeta(key, "v", "", 0, 0, 0, 0, 1, 1, cb),
        agent_->DeleteMeta(key, "", "", 0, 0, 0, 0, 1, 1, cb),
    };
    for (const auto& r : refused) {
      ASSERT_FALSE(r.ok());
      // As returns nullptr when the error is not a KeyTooLongError, and the assertion stops the
      // test before that pointer is dereferenced.
      const auto* e = r.error().As<KeyTooLongError>();
      ASSERT_NE(e, nullptr) << r.error().Message();
      EXPECT_EQ(e->length(), length);
      EXPECT_EQ(r.error().Message(), "key of " + std::to_string(length) +
                                         " bytes is longer than the 65535 bytes a request can "
                                         "carry");
      EXPECT_EQ(RetryClassOf(r.error()), RetryClass::kFinal);
    }
  }
  // 65535 bytes, exactly the limit, is accepted and carried whole in the packet key.
  auto fits = Req(agent_->Set(std::string(65535, 'k'), "v", 0, 0, cb));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->packet.key.size(), 65535u);
  agent_->Close();
  EXPECT_EQ(calls, 1);  // only the queued one, failed by the close
}

}  // namespace
}  // namespace nvkitcore
