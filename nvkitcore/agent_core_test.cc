// Agent settings and the first configuration's network choice.

#include "nvkitcore/agent_core.h"

#include <gtest/gtest.h>

#include <thread>

#include "backup/utils/manual_clock.h"
#include "nvkitcore/deferdoc.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/fake_kv_peer_for_test.h"

namespace nvkitcore {
namespace {

using namespace std::chrono_literals;

// No per-connection hook and no bootstrap, so these tests can check settings and state without a
// server.
std::shared_ptr<AgentCore> NewAgent(const std::function<void(AgentConfig&)>& tweak) {
  AgentConfig config;
  tweak(config);
  return AgentCore::NewUnbootstrapped(config, nullptr);
}

// The expected values are the defaults an agent uses when the configuration sets nothing.
TEST(AgentSettingsTest, DefaultsAndReplacements) {
  auto defaults = NewAgent([](AgentConfig&) {});
  EXPECT_EQ(defaults->CompressionMinSize(), 32);
  EXPECT_DOUBLE_EQ(defaults->CompressionMinRatio(), 0.83);
  EXPECT_EQ(defaults->ServerConnectTimeout(), 7s);
  EXPECT_EQ(defaults->NmvRetryDelay(), 100ms);
  EXPECT_EQ(defaults->KvPoolSize(), 1);
  EXPECT_EQ(defaults->MaxQueueSize(), 2048);
  EXPECT_EQ(defaults->McfgPollPeriod(), 2500ms);
  // Client IDs are 16 characters long and differ between two agents built the same way.
  EXPECT_EQ(defaults->ClientId().size(), 16u);
  EXPECT_NE(defaults->ClientId(), NewAgent([](AgentConfig&) {})->ClientId());

  struct RatioCase {
    double configured;
    double used;
  };
  // A ratio above 1 is held at 1, and one in (0, 1] is used as given. Zero, negatives and NaN all
  // fall back to the default 0.83.
  for (const RatioCase& c :
       {RatioCase{5, 1}, RatioCase{1, 1}, RatioCase{0.5, 0.5}, RatioCase{0, 0.83},
        RatioCase{-2, 0.83}, RatioCase{std::nan(""), 0.83}}) {
    auto agent = NewAgent([&](AgentConfig& a) { a.CompressionMinRatio = c.configured; });
    EXPECT_DOUBLE_EQ(agent->CompressionMinRatio(), c.used) << c.configured;
  }
  // Positive values replace the defaults, while values that are not above zero keep them.
  auto custom = NewAgent([](AgentConfig& a) {
    a.ServerConnectTimeout = 1ms;
    a.NmvRetryDelay = -5ms;  // not above 0: the default stays
    a.KvPoolSize = 3;
    a.MaxQueueSize = 5000;
    // -1 is not above zero, so the expected size below is the default 32.
    a.CompressionMinSize = -1;
  });
  EXPECT_EQ(custom->ServerConnectTimeout(), 1ms);
  EXPECT_EQ(custom->NmvRetryDelay(), 100ms);
  EXPECT_EQ(custom->KvPoolSize(), 3);
  EXPECT_EQ(custom->MaxQueueSize(), 5000);
  EXPECT_EQ(custom->CompressionMinSize(), 32);
}

// One node at 10.0.0.1 that is also reachable as ext.example from outside.
constexpr const char* kConfig = R"({
  "rev": 3, "name": "b", "nodeLocator": "vbucket", "bucketCapabilities": ["mcfg"],
  "vBucketServerMap": {"numReplicas": 0, "serverList": ["10.0.0.1:11210"], "vBucketMap": [[0]]},
  "nodesExt": [{"hostname": "10.0.0.1", "services": {"kv": 11210, "mgmt": 8091},
                "alternateAddresses": {"external": {"hostname": "ext.example",
                                                    "ports": {"kv": 31210, "mgmt": 38091}}}}]})";

TEST(AgentNetworkTest, FirstConfigurationPicksTheNetwork) {
  auto cfg = ParseConfig(kConfig, "10.0.0.1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  struct Case {
    const char* source;
    const char* network;
    const char* first_kv;
  };
  // A source matching the KV server or the management endpoint picks "default". An unknown host
  // picks "external", whose KV address takes the alternate host and port.
  for (const Case& c : {Case{"10.0.0.1:11210", "default", "10.0.0.1:11210"},
                        Case{"http://10.0.0.1:8091", "default", "10.0.0.1:11210"},
                        Case{"lb.example:11210", "external", "ext.example:31210"}}) {
    // The network named in the configuration does not decide here; the source does.
    auto agent = NewAgent([](AgentConfig& a) { a.NetworkType = "ignored"; });
    RouteConfig route = agent->BuildFirstRouteConfig(*cfg, c.source);
    EXPECT_EQ(agent->NetworkType(), c.network) << c.source;
    ASSERT_EQ(route.kv_server_list.size(), 1u);
    EXPECT_EQ(route.kv_server_list[0], c.first_kv);
  }

  // Without a usable external network, an unknown source keeps "default".
  std::string plain = kConfig;
  // Both strings are 8 characters long, so the JSON stays valid while the alternate network is no
  // longer named "external".
  plain.replace(plain.find("external"), 8, "other123");
  auto no_ext = ParseConfig(plain, "10.0.0.1");
  ASSERT_TRUE(no_ext.ok());
  auto agent = NewAgent([](AgentConfig&) {});
  agent->BuildFirstRouteConfig(*no_ext, "lb.example:11210");
  EXPECT_EQ(agent->NetworkType(), "default");
}

// A KV peer that answers every request with success, and an agent whose per-connection
// hook refuses its first connection: the first dial of a server fails, later ones succeed.
class AgentDialPacingTest : public ::testing::Test {
 protected:
  // The peer answers every packet it reads until the connection closes.
  AgentDialPacingTest()
      : peer_([](PeerConn& conn, int) {
          MemdPacket p;
          while (conn.ReadPacket(p)) conn.Write(PeerConn::Reply(p));
        }) {
    AgentConfig config;
    config.ServerConnectTimeout = 30s;  // on the manual clock, which only the test moves
    agent_ = AgentCore::NewUnbootstrapped(
        config,
        [this](SyncClient&, SyncDeadline) {
          // The hook counts across connections, so only the first connection fails with an
          // authentication error.
          return ++hooks_ == 1 ? ErrAuthError() : backup::utils::Error();
        },
        clock_);
  }

  using DialResult = backup::utils::Result<std::shared_ptr<MemdClient>>;

  // Dials on a thread of its own; `done` fires when the dial has returned.
  void DialInBackground() {
    // `done_` is closed after `second_` is set, so a waiter that sees `done_` closed can read the
    // result.
    dialler_ = std::thread([this] {
      second_.emplace(agent_->SlowDialMemdClient(peer_.Address()));
      done_.Close();
    });
  }

  void TearDown() override {
    // If the dial is still paused, a large advance of the manual clock releases it, so the join
    // cannot hang.
    if (!done_.WaitFor(60s)) clock_->Advance(1h);  // a test that failed still ends
    if (dialler_.joinable()) dialler_.join();
    // The second dial's client is closed before the agent, since the agent did not hand it to the
    // router.
    if (second_ && second_->ok()) (**second_)->Close();
    agent_->Close();
  }

  FakeKvPeer peer_;
  std::shared_ptr<backup::utils::ManualClock> clock_ =
      std::make_shared<backup::utils::ManualClock>();
  std::atomic<int> hooks_{0};
  std::shared_ptr<AgentCore> agent_;
  std::thread dialler_;
  std::optional<DialResult> second_;
  backup::utils::Signal done_;
};

TEST_F(AgentDialPacingTest, AServerWhoseDialFailedIsRedialledAfterTheServerWaitTime) {
  EXPECT_EQ(agent_->ServerWaitTimeout(), 5s);
  const auto failed_at = clock_->Now();
  // The first dial connects, but the hook rejects it: one accept, and the failure time is recorded
  // for pacing.
  auto first = agent_->SlowDialMemdClient(peer_.Address());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(peer_.Accepted(), 1);

  DialInBackground();
  // The redial waits until five seconds after the failure, by the agent's clock.
  ASSERT_TRUE(clock_->AwaitWaiter(failed_at + 5s));
  // One nanosecond short of the deadline, the dial is still waiting, with that single deadline and
  // no new connection.
  clock_->Advance(5s - 1ns);
  EXPECT_EQ(clock_->Deadlines(), std::vector<backup::utils::Clock::TimePoint>{failed_at + 5s});
  EXPECT_FALSE(done_.IsClosed());
  EXPECT_EQ(peer_.Accepted(), 1);
  // The last nanosecond reaches the deadline, and the redial connects with the hook now passing.
  clock_->Advance(1ns);
  ASSERT_TRUE(done_.WaitFor(60s));
  ASSERT_TRUE(second_->ok()) << second_->error().Message();
  EXPECT_EQ(peer_.Accepted(), 2);
}

TEST_F(AgentDialPacingTest, ClosingTheAgentEndsThePauseWithoutDialling) {
  const auto failed_at = clock_->Now();
  ASSERT_FALSE(agent_->SlowDialMemdClient(peer_.Address()).ok());
  DialInBackground();
  ASSERT_TRUE(clock_->AwaitWaiter(failed_at + 5s));
  // Close returns no error on a first close, while the paused dial is still waiting.
  EXPECT_FALSE(agent_->Close());
  ASSERT_TRUE(done_.WaitFor(60s));
  // The paused dial returns ErrShutdown without connecting, so the peer still has one accept.
  EXPECT_TRUE(second_->error().Is(ErrShutdown())) << second_->error().Message();
  EXPECT_EQ(peer_.Accepted(), 1);
}

TEST(AgentStateTest, CloseMovesThroughClosingToClosedOnce) {
  auto agent = NewAgent([](AgentConfig&) {});
  EXPECT_EQ(agent->State(), AgentState::kBootstrapping);
  // An agent that never bootstrapped still closes cleanly and ends in kClosed.
  EXPECT_FALSE(agent->Close());
  EXPECT_EQ(agent->State(), AgentState::kClosed);
  // A second Close reports ErrShutdown and leaves the state unchanged.
  EXPECT_TRUE(agent->Close().Is(ErrShutdown()));
  EXPECT_EQ(agent->State(), AgentState::kClosed);
}

TEST(DeferdocTest, KeyNotFoundValue) {
  EXPECT_EQ(deferdoc::ErrKeyNotFound().Message(), "The key specified does not exist.");
  // Two calls give equal errors, so callers can compare the returned values.
  EXPECT_EQ(deferdoc::ErrKeyNotFound(), deferdoc::ErrKeyNotFound());
}

}  // namespace
}  // namespace nvkitcore
