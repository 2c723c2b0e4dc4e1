// The agent against the in-tree cluster emulator: bootstrap over KV and over the HTTP
// configuration stream, authentication failures, routing, not-my-vbucket answers,
// error-map retries, writes and shutdown with requests in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/manual_clock.h"
#include "nvkitcore/agent.h"
#include "nvkitcore/capturing_logger_for_test.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/fake_kv_peer_for_test.h"
#include "nvkitcore/memd_client_mux.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using backup::utils::Eventually;
using backup::utils::kTestPatience;
using backup::utils::ManualClock;
using backup::utils::Signal;
using testcluster::BucketSpec;
using testcluster::FaultSpec;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using namespace std::chrono_literals;

// Waits for a number of write callbacks and keeps their outcomes by key.
class Completions {
 public:
  StoreCallback Callback(const std::string& key) {
    return [this, key](Cas cas, const MutationToken& token, const Error& err) {
      std::lock_guard lock(mu_);
      ++calls_[key];
      results_[key] = {cas, token, err};
      ++done_;
      if (closed_.load()) ++after_close_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n, std::chrono::milliseconds timeout = kTestPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_ >= n; });
  }
  struct Outcome {
    Cas cas = 0;
    MutationToken token;
    Error err;
  };
  Outcome Get(const std::string& key) {
    std::lock_guard lock(mu_);
    return results_[key];
  }
  std::map<std::string, int> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // From now on every callback counts as one after Close.
  void MarkClosed() { closed_.store(true); }
  int AfterClose() {
    std::lock_guard lock(mu_);
    return after_close_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  std::map<std::string, Outcome> results_;
  int done_ = 0;
  int after_close_ = 0;
  std::atomic<bool> closed_{false};
};

// A KV address that accepts connections (through the listen backlog) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000009);  // 127.0.0.9
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.9:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentServer() { ::close(fd_); }
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

class TwoPairs : public AuthProvider {
 public:
  backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest&) const override {
    return std::vector<UserPassPair>{{"alice", "secret"}, {"alice", "secret"}};
  }
};

bool Logged(CapturingLogger& logger, const std::string& line) {
  for (const auto& [level, text] : logger.lines()) {
    if (text == line) return true;
  }
  return false;
}

// The deadlines waited for on `clock`, in milliseconds from now: what a stuck wait waits for.
std::string Waits(const ManualClock& clock) {
  std::string out;
  for (const auto& deadline : clock.Deadlines()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now());
    out += (out.empty() ? "" : " ") + std::to_string(ms.count()) + " ms";
  }
  return out.empty() ? "none" : out;
}

// Runs `call` on a thread of its own while the test drives `clock`; Finish waits for it
// within a generous bound (and frees a call stuck on the clock, so a failing test ends).
class OnTheSide {
 public:
  explicit OnTheSide(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          call();
          done_.Close();
        }) {}
  ~OnTheSide() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.IsClosed(); }
  bool Finish(ManualClock& clock) {
    const bool ended = done_.WaitFor(60s);
    if (!ended) clock.Advance(24h);
    thread_.join();
    return ended;
  }

 private:
  Signal done_;
  std::thread thread_;
};

// A data server the test controls: it answers the connection bootstrap and configuration
// requests (one server, the bucket's only partition on it), and holds the answer of every
// write until the test releases it.
class HoldingKvServer {
 public:
  HoldingKvServer() : peer_([this](PeerConn& conn, int) { Serve(conn); }) {}
  ~HoldingKvServer() { Release(); }

  std::string Address() const { return peer_.Address(); }
  // Waits until a write has arrived.
  bool AwaitWrite() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return writes_ > 0; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string Config() const {
    const std::string port = Address().substr(Address().rfind(':') + 1);
    return R"({"rev":1,"name":"beer","nodeLocator":"vbucket","bucketCapabilities":["mcfg"],)"
           R"("vBucketServerMap":{"numReplicas":0,"serverList":["127.0.0.1:)" +
           port +
           R"("],"vBucketMap":[[0]]},"nodesExt":[{"hostname":"127.0.0.1",)"
           R"("services":{"kv":)" +
           port + R"(,"mgmt":1}}]})";
  }
  void Serve(PeerConn& conn) {
    MemdPacket p;
    while (conn.ReadPacket(p)) {
      if (p.opcode == cmd::kGetClusterConfig) {
        conn.Write(PeerConn::Reply(p, 0, Config()));
        continue;
      }
      if (p.opcode == cmd::kSet) {
        std::unique_lock lock(mu_);
        ++writes_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      conn.Write(PeerConn::Reply(p));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  bool released_ = false;
  FakeKvPeer peer_;  // last: its threads stop before the state above goes
};

class AgentClusterTest : public testcluster::LoopbackClusterTest {
 protected:
  void StartCluster(int nodes = 1, std::function<void(TestClusterOptions&)> tweak = nullptr) {
    TestClusterOptions options = LoopbackOptions(nodes, "beer", 64);
    options.spec.users.push_back({"alice", "secret", {"beer"}});
    options.spec.users.push_back({"bob", "secret", {"other"}});
    if (tweak) tweak(options);
    StartLoopback(std::move(options));
  }

  AgentConfig Config(const std::string& user = "alice", const std::string& password = "secret") {
    AgentConfig c;
    for (int i = 0; i < cluster_->NodeCount(); ++i) {
      auto node = cluster_->Node(i);
      c.MemdAddrs.push_back(node.host + ":" + std::to_string(node.kv_port));
      c.HttpAddrs.push_back(node.host + ":" + std::to_string(node.rest_port));
    }
    c.BucketName = "beer";
    c.Username = user;
    c.Password = password;
    c.UseKvErrorMaps = true;
    c.UseMutationTokens = true;
    // Time limits of the real clock that a loaded machine (TLS handshakes and logins under
    // a sanitizer) never reaches; the tests of the limits themselves use a manual clock.
    c.ConnectTimeout = 2 * kTestPatience;
    c.ServerConnectTimeout = kTestPatience;
    return c;
  }

  std::shared_ptr<Agent> Create(const AgentConfig& config,
                                std::shared_ptr<backup::utils::Clock> clock = nullptr) {
    auto agent = CreateAgent(config, std::move(clock));
    EXPECT_TRUE(agent.ok()) << agent.error().Message();
    return agent.ok() ? *agent : nullptr;
  }

  // Creates an agent on a manual clock that moves only once the bootstrap waits for the
  // deadline `limit` ahead: a nanosecond before it the creation still waits, at it the
  // creation goes on (and finishes without the clock moving again).
  backup::utils::Result<std::shared_ptr<Agent>> CreateOnceTimeReaches(
      const AgentConfig& config, std::chrono::nanoseconds limit) {
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->Now();
    std::optional<backup::utils::Result<std::shared_ptr<Agent>>> agent;
    OnTheSide create([&] { agent.emplace(CreateAgent(config, clock)); });
    EXPECT_TRUE(clock->AwaitWaiter(start + limit));
    clock->Advance(limit - 1ns);
    EXPECT_FALSE(create.Done());
    clock->Advance(1ns);
    if (!create.Finish(*clock)) return backup::utils::NewError("creation never ended");
    return std::move(*agent);
  }

  // Stores `n` documents "k<i>" and waits for every callback.
  void WriteAll(Agent& agent, Completions& done, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string key = "k" + std::to_string(i);
      auto op =
          agent.Set(key, "{\"i\":" + std::to_string(i) + "}", 0x02000006, 0, done.Callback(key));
      ASSERT_TRUE(op.ok()) << op.error().Message();
    }
    ASSERT_TRUE(done.WaitFor(n));
  }
};

TEST_F(AgentClusterTest, BootstrapsOverKvAndStores) {
  StartCluster();
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  AgentCore& core = agent->core();
  EXPECT_TRUE(core.HasMcfgPoller());
  EXPECT_FALSE(core.HasHttpPoller());
  EXPECT_EQ(core.NumVbuckets(), 64);
  EXPECT_EQ(core.NetworkType(), "default");
  EXPECT_EQ(core.RoutingInfo()->rev_id, cluster_->cluster()->Revision());
  EXPECT_EQ(agent->ClientId().size(), 16u);

  Completions done;
  auto op = agent->Set("doc", "{\"a\":1}", 0x02000006, 0, done.Callback("doc"));
  ASSERT_TRUE(op.ok());
  ASSERT_TRUE(done.WaitFor(1));
  auto outcome = done.Get("doc");
  ASSERT_FALSE(outcome.err) << outcome.err.Message();
  auto stored = cluster_->cluster()->FindBucket("beer")->Get("doc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value, "{\"a\":1}");
  EXPECT_EQ(stored->flags, 0x02000006u);
  EXPECT_EQ(outcome.cas, stored->cas);
  EXPECT_EQ(outcome.token.VbId, stored->partition);
  EXPECT_EQ(outcome.token.SeqNo, stored->seqno);

  EXPECT_FALSE(agent->Close());
  EXPECT_TRUE(agent->Close().Is(ErrShutdown()));
  EXPECT_TRUE(agent->ZqlEps().empty());
}

// Stores whose value is shared rather than copied store the same bytes as the copying
// forms, also when the value goes out compressed.
TEST_F(AgentClusterTest, SharedValuesAreStoredLikeCopiedOnes) {
  StartCluster();
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  const std::string values[] = {"{\"a\":1}", "{\"pad\":\"" + std::string(4000, 'x') + "\"}"};
  Completions done;
  int n = 0;
  for (size_t i = 0; i < std::size(values); ++i) {
    const std::string k = std::to_string(i);
    auto shared = std::make_shared<const std::string>(values[i]);
    ASSERT_TRUE(agent->Set("copied-" + k, values[i], 5, 0, done.Callback("copied-" + k)).ok());
    ASSERT_TRUE(agent->Set("shared-" + k, shared, 5, 0, done.Callback("shared-" + k)).ok());
    ASSERT_TRUE(agent
                    ->SetMeta("meta-copied-" + k, values[i], "", 0, 0, 5, 0, 77, 3,
                              done.Callback("meta-copied-" + k))
                    .ok());
    ASSERT_TRUE(agent
                    ->SetMeta("meta-shared-" + k, shared, "", 0, 0, 5, 0, 77, 3,
                              done.Callback("meta-shared-" + k))
                    .ok());
    n += 4;
  }
  ASSERT_TRUE(done.WaitFor(n));
  auto bucket = cluster_->cluster()->FindBucket("beer");
  for (size_t i = 0; i < std::size(values); ++i) {
    const std::string k = std::to_string(i);
    for (const char* prefix : {"", "meta-"}) {
      SCOPED_TRACE(prefix + k);
      auto copied = bucket->Get(prefix + std::string("copied-") + k);
      auto shared = bucket->Get(prefix + std::string("shared-") + k);
      ASSERT_TRUE(copied);
      ASSERT_TRUE(shared);
      EXPECT_FALSE(done.Get(prefix + std::string("shared-") + k).err);
      EXPECT_EQ(shared->value, copied->value);
      EXPECT_EQ(shared->datatype, copied->datatype);
      EXPECT_EQ(shared->flags, 5u);
    }
  }
  EXPECT_FALSE(agent->Close());
}

TEST_F(AgentClusterTest, BootstrapsOverHttpWhenTheBucketLacksMcfg) {
  StartCluster(2, [](TestClusterOptions& o) { o.spec.buckets[0].mcfg = false; });
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->core().HasHttpPoller());
  EXPECT_FALSE(agent->core().HasMcfgPoller());
  EXPECT_EQ(agent->core().NumVbuckets(), 64);
  Completions done;
  WriteAll(*agent, done, 20);
  for (const auto& [key, n] : done.Calls()) EXPECT_FALSE(done.Get(key).err) << key;
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->LiveCount(), 20u);
}

TEST_F(AgentClusterTest, HttpBootstrapWithoutKvAddressesAndOlderStreamPath) {
  StartCluster(1, [](TestClusterOptions& o) { o.rest_faults = {{"hide_terse_stream", true}}; });
  AgentConfig c = Config();
  c.MemdAddrs.clear();
  c.HttpAddrs.insert(c.HttpAddrs.begin(), "127.0.0.1:1");  // refuses; the next one streams
  auto agent = Create(c);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->core().HasHttpPoller());
  Completions done;
  WriteAll(*agent, done, 5);
  EXPECT_FALSE(done.Get("k0").err);
}

TEST_F(AgentClusterTest, HttpBootstrapEndsAtTheConnectTimeout) {
  StartCluster(1, [](TestClusterOptions& o) { o.spec.buckets[0].mcfg = false; });
  cluster_->rest().faults.hang = true;
  AgentConfig c = Config();
  c.MemdAddrs.clear();
  c.ConnectTimeout = 1s;
  // The bootstrap waits for the hanging stream until the connect time-out, by its clock.
  auto agent = CreateOnceTimeReaches(c, 1s);
  ASSERT_FALSE(agent.ok());
  EXPECT_TRUE(agent.error().Is(ErrTimeout())) << agent.error().Message();
  cluster_->rest().faults.hang = false;
}

TEST_F(AgentClusterTest, LateAnswersOfCancelledWritesAreReportedAsOrphans) {
  ScopedLogger logger;
  HoldingKvServer server;
  AgentConfig c;
  c.MemdAddrs = {server.Address()};
  c.BucketName = "beer";
  c.UseZombieLogger = true;
  c.ZombieLoggerInterval = 50ms;
  auto agent = Create(c);
  ASSERT_TRUE(agent);
  Completions done;
  auto op = agent->Set("z", "v", 0, 0, done.Callback("z"));
  ASSERT_TRUE(op.ok());
  // The server has the write and holds its answer: the write is cancelled while in flight.
  ASSERT_TRUE(server.AwaitWrite());
  EXPECT_TRUE((*op)->Cancel());
  server.Release();
  const auto reported = [&] {
    for (const auto& [level, text] : logger->lines()) {
      if (text.rfind("Orphaned responses observed:", 0) == 0 &&
          text.find("\"s\":\"kv:CMD_SET\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Eventually(reported));
  EXPECT_FALSE(agent->Close());
  EXPECT_EQ(done.Done(), 0);
}

TEST_F(AgentClusterTest, HttpPollerFollowsConfigurationChanges) {
  StartCluster(2, [](TestClusterOptions& o) { o.spec.buckets[0].mcfg = false; });
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  const auto before = agent->core().RoutingInfo()->rev_id;
  cluster_->cluster()->Rebalance();
  const auto want = cluster_->cluster()->Revision();
  ASSERT_GT(want, before);
  EXPECT_TRUE(Eventually([&] { return agent->core().RoutingInfo()->rev_id == want; }));
}

TEST_F(AgentClusterTest, UnansweringServerIsSkippedWithinItsTimeLimit) {
  StartCluster();
  SilentServer silent;
  AgentConfig c = Config();
  c.MemdAddrs.insert(c.MemdAddrs.begin(), silent.Address());
  c.ServerConnectTimeout = 300ms;
  // The silent server gets its time limit, by the agent's clock, and not a moment more; the
  // next server answers (its own limit is never reached: the clock stands still).
  auto agent = CreateOnceTimeReaches(c, 300ms);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_TRUE((*agent)->core().HasMcfgPoller());
  EXPECT_EQ((*agent)->core().RoutingInfo()->rev_id, cluster_->cluster()->Revision());
  EXPECT_FALSE((*agent)->Close());
}

TEST_F(AgentClusterTest, ProviderWithTwoPairsFailsEveryConnection) {
  StartCluster();
  AgentConfig c = Config();
  c.Auth = std::make_shared<TwoPairs>();
  auto agent = CreateAgent(c);
  ASSERT_FALSE(agent.ok());
  // Every KV connection fails with the credentials error, so does every HTTP endpoint.
  EXPECT_TRUE(agent.error().Is(ErrBadHosts())) << agent.error().Message();
}

TEST_F(AgentClusterTest, HttpStreamIsResetAndReopened) {
  ScopedLogger logger;
  StartCluster(1, [](TestClusterOptions& o) { o.spec.buckets[0].mcfg = false; });
  AgentConfig c = Config();
  c.HttpRedialPeriod = 10s;
  auto clock = std::make_shared<ManualClock>();
  auto agent = Create(c, clock);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->core().HasHttpPoller());
  // The stream is cut once the agent's clock has passed the redial period.
  clock->Advance(10s);
  EXPECT_TRUE(
      Eventually([&] { return Logged(*logger, "Automatically resetting our HTTP connection"); }));
  // The single endpoint is streamed again and still brings new configurations.
  cluster_->cluster()->Rebalance();
  const auto want = cluster_->cluster()->Revision();
  EXPECT_TRUE(Eventually([&] { return agent->core().RoutingInfo()->rev_id == want; }));
}

TEST_F(AgentClusterTest, TlsBootstrapVerifiesTheServer) {
  StartCluster(2, [](TestClusterOptions& o) { o.tls = true; });
  auto roots = LoadCertPool(cluster_->CaFile());
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  for (bool mcfg : {true, false}) {
    SCOPED_TRACE(mcfg ? "over KV" : "over HTTP");
    AgentConfig c = Config();
    c.MemdAddrs.clear();
    c.HttpAddrs.clear();
    for (int i = 0; i < cluster_->NodeCount(); ++i) {
      auto node = cluster_->Node(i);
      if (mcfg) c.MemdAddrs.push_back(node.host + ":" + std::to_string(node.kv_tls_port));
      c.HttpAddrs.push_back(node.host + ":" + std::to_string(node.rest_tls_port));
    }
    c.TlsConfig = TlsSettings{};
    c.TlsConfig->RootCAs = *roots;
    auto agent = Create(c);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->core().HasMcfgPoller(), mcfg);
    Completions done;
    WriteAll(*agent, done, 10);
    EXPECT_FALSE(done.Get("k3").err) << done.Get("k3").err.Message();
    for (const std::string& kv : agent->core().RoutingInfo()->source->kv_server_list) {
      EXPECT_NE(kv.find(std::to_string(cluster_->Node(0).kv_tls_port)), std::string::npos) << kv;
      break;
    }

    // The system's roots do not know the cluster's CA: nothing verifies, nothing connects.
    c.TlsConfig->RootCAs.clear();
    auto refused = CreateAgent(c);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Is(ErrBadHosts())) << refused.error().Message();
  }
}

TEST_F(AgentClusterTest, WritesAreTracedWithTheCallersTracer) {
  namespace mt = opentracing::mocktracer;
  StartCluster();
  auto recorder = std::make_unique<mt::InMemoryRecorder>();
  mt::InMemoryRecorder* spans = recorder.get();
  mt::MockTracerOptions options;
  options.recorder = std::move(recorder);
  AgentConfig c = Config();
  c.Tracer = std::make_shared<mt::MockTracer>(std::move(options));
  auto agent = Create(c);
  ASSERT_TRUE(agent);
  Completions done;
  ASSERT_TRUE(agent->Set("t", "v", 0, 0, done.Callback("t")).ok());
  ASSERT_TRUE(agent->SetMeta("m", "v", "", 0, 0, 0, 0, 5, 1, done.Callback("m")).ok());
  ASSERT_TRUE(done.WaitFor(2));
  agent->Close();
  std::multiset<std::string> names;
  for (const auto& span : spans->spans()) names.insert(span.operation_name);
  EXPECT_EQ(names.count("SetEx"), 1u);
  EXPECT_EQ(names.count("GetMetaEx"), 1u);
  EXPECT_EQ(names.count("CMD_SET"), 1u);
}

TEST_F(AgentClusterTest, McfgPollerAsksTheServersInTurn) {
  StartCluster(3);
  AgentConfig c = Config();
  // Apart from every other deadline on the clock (dials: 5 s, requests: 3 s after a poll).
  constexpr auto kPeriod = 1700ms;
  c.McfgPollPeriod = kPeriod;
  auto clock = std::make_shared<ManualClock>();
  cluster_->cluster()->ClearRequestLog();
  auto agent = Create(c, clock);
  ASSERT_TRUE(agent);
  auto polls = [&] {
    std::vector<int> nodes;
    // The bootstrap's own request went to node 0 on its own connection; later ones are polls.
    bool bootstrap_seen = false;
    for (const auto& r : cluster_->cluster()->RequestLog()) {
      if (r.op != "GET_CLUSTER_CONFIG") continue;
      if (!bootstrap_seen) {
        bootstrap_seen = true;
        continue;
      }
      nodes.push_back(r.node);
    }
    return nodes;
  };
  // A poll is answered only through its server's pipeline connection, which the pipeline
  // dials once the bootstrap is done. A poll that came before that connection waits for it;
  // and were its dial to fail, the next dial would come 5 s later on this clock, which
  // moves only once the poller waits again: neither would ever happen. So the cycles begin
  // once the three pipelines have logged in (after the bootstrap's own login).
  ASSERT_TRUE(Eventually([&] { return AcceptedLogins() >= 4; }))
      << "logins: " << AcceptedLogins() << ", waits on the clock: " << Waits(*clock);
  // The first poll waits a whole period from the bootstrap; each cycle is over once the
  // poller waits for the next one.
  auto cycle = clock->Now();
  ASSERT_TRUE(clock->AwaitWaiter(cycle + kPeriod)) << "waits on the clock: " << Waits(*clock);
  clock->Advance(kPeriod - 1ns);
  EXPECT_TRUE(polls().empty());
  clock->Advance(1ns);
  for (std::size_t n = 1; n <= 5; ++n) {
    cycle += kPeriod;
    ASSERT_TRUE(clock->AwaitWaiter(cycle + kPeriod))
        << "cycle " << n << ", waits on the clock: " << Waits(*clock);
    ASSERT_TRUE(Eventually([&] { return polls().size() == n; })) << "cycle " << n;
    clock->Advance(kPeriod);
  }
  const std::vector<int> nodes = polls();
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i], (nodes[i - 1] + 1) % 3) << "poll " << i;
  }
  // Closing wakes the waiting poller: the clock, standing still, never would.
  OnTheSide close([&] { EXPECT_FALSE(agent->Close()); });
  EXPECT_TRUE(close.Finish(*clock));
}

TEST_F(AgentClusterTest, McfgPollerFollowsConfigurationChanges) {
  StartCluster(3);
  AgentConfig c = Config();
  c.McfgPollPeriod = 100ms;
  auto agent = Create(c);
  ASSERT_TRUE(agent);
  cluster_->cluster()->Rebalance();
  const auto want = cluster_->cluster()->Revision();
  EXPECT_TRUE(Eventually([&] { return agent->core().RoutingInfo()->rev_id == want; }));
  EXPECT_FALSE(agent->Close());
}

TEST_F(AgentClusterTest, AuthenticationFailures) {
  StartCluster(2, [](TestClusterOptions& o) {
    BucketSpec http_only;
    http_only.name = "nomcfg";
    http_only.num_partitions = 64;
    http_only.mcfg = false;
    o.spec.buckets.push_back(http_only);
    o.spec.users[0].buckets.push_back("nomcfg");
  });
  struct Case {
    const char* name;
    AgentConfig config;
    const Error& want;
    const char* text;
  };
  AgentConfig wrong_password = Config("alice", "wrong");
  AgentConfig no_access = Config("bob", "secret");
  AgentConfig unreachable = Config();
  unreachable.MemdAddrs = {"127.0.0.1:1"};
  unreachable.HttpAddrs = {"127.0.0.1:1", "127.0.0.2:1"};
  AgentConfig missing_bucket = Config("alice", "secret");
  missing_bucket.MemdAddrs.clear();
  missing_bucket.BucketName = "nosuch";
  const Case cases[] = {
      {"wrong password", wrong_password, ErrAuthError(), "authentication error"},
      {"no access to the bucket", no_access, ErrAccessError(), "no access"},
      {"nothing reachable", unreachable, ErrBadHosts(),
       "failed to connect to any of the specified hosts"},
      {"bucket missing on both stream paths", missing_bucket, ErrAuthError(),
       "authentication error"},
  };
  for (const Case& c : cases) {
    auto agent = CreateAgent(c.config);
    ASSERT_FALSE(agent.ok()) << c.name;
    EXPECT_TRUE(ErrorCause(agent.error()).Is(c.want)) << c.name << ": " << agent.error().Message();
    EXPECT_EQ(agent.error().Message(), c.text) << c.name;
  }

  // A refusal by the first KV server ends the bootstrap: the second is never asked.
  cluster_->cluster()->ClearRequestLog();
  ASSERT_FALSE(CreateAgent(wrong_password).ok());
  for (const auto& r : cluster_->cluster()->RequestLog()) {
    EXPECT_NE(r.node, 1) << r.op;
  }

  // HTTP refusal of the credentials.
  cluster_->rest().faults.refuse_auth = true;
  AgentConfig http = Config();
  http.BucketName = "nomcfg";
  auto refused = CreateAgent(http);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrAuthError())) << refused.error().Message();
}

TEST_F(AgentClusterTest, KeysGoToTheServerOwningTheirPartition) {
  StartCluster(3);
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  cluster_->cluster()->ClearRequestLog();
  Completions done;
  WriteAll(*agent, done, 120);
  auto bucket = cluster_->cluster()->FindBucket("beer");
  std::set<int> nodes_used;
  int sets = 0;
  for (const auto& r : cluster_->cluster()->RequestLog()) {
    if (r.op != "SET") continue;
    ++sets;
    EXPECT_EQ(r.partition, bucket->PartitionOf(r.key)) << r.key;
    EXPECT_EQ(r.node, bucket->Partition(static_cast<std::uint16_t>(r.partition)).active_node)
        << r.key;
    EXPECT_EQ(r.status, 0) << r.key;
    nodes_used.insert(r.node);
  }
  EXPECT_EQ(sets, 120);
  EXPECT_EQ(nodes_used.size(), 3u);
}

TEST_F(AgentClusterTest, NotMyVbucketInstallsTheNewConfigurationAndRetries) {
  StartCluster(3);
  AgentConfig c = Config();
  c.McfgPollPeriod = 1h;  // only the not-my-vbucket answers bring the new map
  auto agent = Create(c);
  ASSERT_TRUE(agent);
  cluster_->cluster()->Rebalance();
  const auto want = cluster_->cluster()->Revision();
  ASSERT_NE(agent->core().RoutingInfo()->rev_id, want);

  Completions done;
  WriteAll(*agent, done, 60);
  for (const auto& [key, n] : done.Calls()) {
    EXPECT_EQ(n, 1) << key;
    EXPECT_FALSE(done.Get(key).err) << key << ": " << done.Get(key).err.Message();
  }
  EXPECT_EQ(agent->core().RoutingInfo()->rev_id, want);
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->LiveCount(), 60u);
  bool saw_nmv = false;
  for (const auto& r : cluster_->cluster()->RequestLog()) saw_nmv |= r.status == 0x07;
  EXPECT_TRUE(saw_nmv);
}

TEST_F(AgentClusterTest, ErrorMapAutoRetryRecoversTemporaryFailures) {
  StartCluster(1, [](TestClusterOptions& o) {
    o.spec.error_map_json = R"({"version":1,"revision":1,"errors":{
      "86":{"name":"ETMPFAIL","desc":"temporary failure","attrs":["temp","auto-retry"],
            "retry":{"strategy":"constant","interval":5,"after":5,"ceil":0,"max-duration":5000}}}})";
    o.spec.faults.tmpfail_fraction = 0.5;
  });
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  Completions done;
  WriteAll(*agent, done, 40);
  for (const auto& [key, n] : done.Calls()) {
    EXPECT_EQ(n, 1) << key;
    EXPECT_FALSE(done.Get(key).err) << key;
  }
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->LiveCount(), 40u);
}

TEST_F(AgentClusterTest, WithoutAutoRetryTheStatusReachesTheCallback) {
  StartCluster(1, [](TestClusterOptions& o) { o.spec.faults.tmpfail_fraction = 1; });
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  Completions done;
  WriteAll(*agent, done, 3);
  EXPECT_TRUE(done.Get("k0").err.Is(ErrTmpFail()));
  EXPECT_EQ(done.Get("k0").cas, 0u);
  EXPECT_EQ(done.Get("k0").token, MutationToken{});

  SetFaults([](FaultSpec& f) {
    f.tmpfail_fraction = 0;
    f.locked_fraction = 1;
  });
  Completions locked;
  auto op = agent->Set("x", "v", 0, 0, locked.Callback("x"));
  ASSERT_TRUE(op.ok());
  ASSERT_TRUE(locked.WaitFor(1));
  EXPECT_EQ(locked.Get("x").err, ErrLocked());
}

TEST_F(AgentClusterTest, CloseWithRequestsInFlightCallsEachBackOnce) {
  // Writes are never answered: whatever was written is in flight when the agent closes.
  StartCluster(2, [](TestClusterOptions& o) { o.spec.faults.silent_opcodes = {cmd::kSet}; });
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  Completions done;
  constexpr int kOps = 300;
  for (int i = 0; i < kOps; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(agent->Set(key, "v", 0, 0, done.Callback(key)).ok());
  }
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : cluster_->cluster()->RequestLog()) {
      if (r.op == "SET") return true;
    }
    return false;
  }));
  EXPECT_EQ(done.Done(), 0);
  agent->Close();
  done.MarkClosed();
  // Close has called every request back and wound every connection down: nothing is left
  // that could call back later.
  EXPECT_EQ(done.Done(), kOps);
  EXPECT_EQ(done.AfterClose(), 0);
  int in_flight = 0;
  for (const auto& [key, n] : done.Calls()) {
    EXPECT_EQ(n, 1) << key;
    const Error err = done.Get(key).err;
    in_flight += err.Is(ErrNetwork());
    EXPECT_TRUE(err.Is(ErrShutdown()) || err.Is(ErrNetwork())) << key << ": " << err.Message();
  }
  EXPECT_GE(in_flight, 1);
  EXPECT_TRUE(agent->Set("late", "v", 0, 0, done.Callback("late")).error().Is(ErrShutdown()));
}

TEST_F(AgentClusterTest, CloseDuringARebalanceCallsEachBackOnce) {
  StartCluster(3, [](TestClusterOptions& o) {
    o.spec.faults.rebalance_after_writes = 150;
    o.spec.faults.answer_delay_ms = 20;
  });
  AgentConfig c = Config();
  c.NmvRetryDelay = 5ms;
  auto agent = Create(c);
  ASSERT_TRUE(agent);
  Completions done;
  constexpr int kOps = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kOps; ++i) {
      const std::string key = "k" + std::to_string(i);
      auto op = agent->Set(key, "v", 0, 0, done.Callback(key));
      if (!op.ok()) {
        // Refused at once (closed meanwhile): its callback never runs; count it here.
        done.Callback(key)(0, MutationToken{}, op.error());
      }
    }
  });
  EXPECT_TRUE(done.WaitFor(300));
  agent->Close();
  writer.join();
  for (const auto& [key, n] : done.Calls()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(done.Done(), kOps);
}

TEST_F(AgentClusterTest, CloseFailsRetriesWaitingForTheirTimer) {
  StartCluster(1,
               [](TestClusterOptions& o) { o.spec.faults.nmv_first_write_per_partition = true; });
  AgentConfig c = Config();
  c.NmvRetryDelay = 1h;
  auto agent = Create(c);
  ASSERT_TRUE(agent);
  Completions done;
  ASSERT_TRUE(agent->Set("k", "v", 0, 0, done.Callback("k")).ok());
  ASSERT_TRUE(Eventually([&] { return agent->core().PendingRetries() == 1u; }));
  agent->Close();
  EXPECT_EQ(done.Done(), 1);
  EXPECT_TRUE(done.Get("k").err.Is(ErrShutdown()));
}

TEST_F(AgentClusterTest, WritesWithAndWithoutMetadata) {
  StartCluster(2);
  auto agent = Create(Config());
  ASSERT_TRUE(agent);
  auto bucket = cluster_->cluster()->FindBucket("beer");

  Completions done;
  ASSERT_TRUE(
      agent->SetMeta("m", "{\"x\":1}", "abc", 0x01, 0, 7, 0, 0x1234, 9, done.Callback("m")).ok());
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_FALSE(done.Get("m").err) << done.Get("m").err.Message();
  auto m = bucket->Get("m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cas, 0x1234u);
  EXPECT_EQ(m->rev_seqno, 9u);
  EXPECT_EQ(m->flags, 7u);
  EXPECT_EQ(m->datatype, 0x01);

  ASSERT_TRUE(agent->DeleteMeta("m", "tomb", "", 0, 0, 0, 0, 0x2000, 10, done.Callback("dm")).ok());
  ASSERT_TRUE(done.WaitFor(2));
  ASSERT_FALSE(done.Get("dm").err) << done.Get("dm").err.Message();
  EXPECT_FALSE(bucket->Get("m"));
  bool tombstone = false;
  for (const auto& d : bucket->Dump()) {
    tombstone |= d.key == "m" && d.state == testcluster::DocState::kDeleted && d.value == "tomb";
  }
  EXPECT_TRUE(tombstone);

  ASSERT_TRUE(agent->Set("s", "v", 0, 0, done.Callback("s")).ok());
  ASSERT_TRUE(done.WaitFor(3));
  const Cas cas = done.Get("s").cas;
  ASSERT_TRUE(agent->Remove("s", cas + 1, done.Callback("bad-cas")).ok());
  ASSERT_TRUE(agent->Remove("missing", 0, done.Callback("missing")).ok());
  ASSERT_TRUE(done.WaitFor(5));
  EXPECT_TRUE(done.Get("bad-cas").err.Is(ErrKeyExists()));
  EXPECT_TRUE(done.Get("missing").err.Is(ErrKeyNotFound()));
  ASSERT_TRUE(agent->Remove("s", cas, done.Callback("s-del")).ok());
  ASSERT_TRUE(done.WaitFor(6));
  EXPECT_FALSE(done.Get("s-del").err);
  EXPECT_FALSE(bucket->Get("s"));
}

TEST_F(AgentClusterTest, KetamaBucketBootstrapsOverHttpAndRoutesByRing) {
  StartCluster(2, [](TestClusterOptions& o) {
    BucketSpec mc;
    mc.name = "cache";
    mc.type = "memcached";
    o.spec.buckets.push_back(mc);
    o.spec.users.push_back({"admin", "secret", {}});
  });
  AgentConfig c = Config("admin", "secret");
  c.BucketName = "cache";
  auto agent = Create(c);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->core().HasHttpPoller());
  EXPECT_EQ(agent->core().RoutingInfo()->bkt_type, BucketType::kKetama);
  EXPECT_EQ(agent->core().NumVbuckets(), 0);
  Completions done;
  WriteAll(*agent, done, 10);
  for (const auto& [key, n] : done.Calls()) EXPECT_FALSE(done.Get(key).err) << key;
}

}  // namespace
}  // namespace nvkitcore
