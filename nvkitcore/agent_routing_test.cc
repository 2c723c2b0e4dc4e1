// Routing, dispatch, configuration changes and response handling of an agent whose servers
// never answer (nothing listens on their port): requests stay queued where routing put them.

#include <gtest/gtest.h>

#include <mutex>

#include "nvkitcore/agent_core.h"
#include "nvkitcore/capturing_logger_for_test.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/memd_client_mux.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;
using Clock = std::chrono::steady_clock;

// Three addresses nothing listens on.
const std::vector<std::string> kServers{"127.0.0.1:1", "127.0.0.2:1", "127.0.0.3:1"};

// Each inner vector is one partition's row, with the active server's index first. -1 means no
// server, so the partition routes to the dead pipeline.
RouteConfig VbConfig(std::int64_t rev, std::vector<std::vector<int>> entries,
                     std::vector<std::string> servers = kServers) {
  RouteConfig c;
  c.rev_id = rev;
  c.bkt_type = BucketType::kVbucket;
  c.kv_server_list = std::move(servers);
  c.mgmt_ep_list = {"http://127.0.0.1:1"};
  c.vb_map = std::make_shared<VbucketMap>(std::move(entries), 0);
  return c;
}

// The continuum is built over the same three addresses, so the indexes it yields select among
// them.
RouteConfig KetamaConfig(std::int64_t rev) {
  RouteConfig c;
  c.rev_id = rev;
  c.bkt_type = BucketType::kKetama;
  c.kv_server_list = kServers;
  c.mgmt_ep_list = {"http://127.0.0.1:1"};
  c.ketama_map = std::make_shared<KetamaContinuum>(NewKetamaContinuum(c.kv_server_list));
  return c;
}

// Collects the outcome of each request's callback.
struct Outcomes {
  std::mutex mu;
  // Callbacks can run on whichever thread fails the request (Close, the retry scheduler), so the
  // list is guarded by `mu`.
  std::vector<std::pair<std::string, Error>> calls;  // key, error

  MemdCallback Callback() {
    return [this](const std::shared_ptr<MemdQResponse>&, const std::shared_ptr<MemdQRequest>& req,
                  const Error& err) {
      std::lock_guard lock(mu);
      calls.emplace_back(req->packet.key, err);
    };
  }
  // Returns a copy without clearing, so later calls see every outcome recorded so far.
  std::vector<std::pair<std::string, Error>> Take() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class AgentRoutingTest : public ::testing::Test {
 protected:
  // An earlier agent is closed first so its queued requests complete before it is replaced. The
  // 100 ms NMV delay makes not-my-vbucket retries go through the scheduler, where PendingRetries
  // counts them.
  void MakeAgent(std::function<void(AgentConfig&)> tweak = nullptr) {
    if (agent_) {
      agent_->Close();
    }
    AgentConfig config;
    config.BucketName = "b";
    config.NmvRetryDelay = std::chrono::milliseconds(100);
    if (tweak) tweak(config);
    agent_ = AgentCore::NewUnbootstrapped(config, nullptr);
  }

  // Installs the bootstrap placeholder and the first configuration.
  void Bootstrap(const RouteConfig& config) {
    // A placeholder table with no mux gives ApplyConfig a non-empty holder to compare against.
    // Revision -1 lets the first configuration replace it, and with no mux the new one starts
    // fresh.
    auto placeholder = std::make_shared<RouteData>();
    placeholder->rev_id = -1;
    agent_->Routing().Update(nullptr, placeholder);
    // Records the partition count later configurations must match; 0 for ketama.
    agent_->SetNumVbuckets(config.vb_map ? static_cast<int>(config.vb_map->NumVbuckets()) : 0);
    agent_->ApplyConfig(std::make_shared<const RouteConfig>(config));
  }

  std::shared_ptr<MemdQRequest> Request(std::string key, bool has_key = true, int replica = 0,
                                        CommandCode opcode = cmd::kSet) {
    MemdPacket p;
    p.magic = kReqMagic;
    p.opcode = opcode;
    p.key = std::move(key);
    // Every request reports its key and error to `outcomes_` when its callback runs.
    auto req = std::make_shared<MemdQRequest>(p, outcomes_.Callback());
    req->has_key = has_key;
    req->replica_idx = replica;
    return req;
  }

  std::shared_ptr<MemdPipeline> Route(const std::shared_ptr<MemdQRequest>& req) {
    auto p = agent_->RouteRequest(req);
    // A routing failure fails the test and yields null, which never equals a pipeline.
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : nullptr;
  }

  const MemdClientMux& Mux() { return *agent_->RoutingInfo()->client_mux; }

  void TearDown() override {
    if (agent_) {
      agent_->Close();
    }
  }

  std::shared_ptr<AgentCore> agent_;
  Outcomes outcomes_;
};

TEST_F(AgentRoutingTest, DirectServerChoiceAndDeadPipeline) {
  MakeAgent();
  Bootstrap(VbConfig(1, {{0}, {1}, {-1}, {2}}));
  auto direct = Request("k", true, -1);
  direct->packet.vbucket = 3;
  EXPECT_EQ(Route(direct), Mux().GetPipeline(0));
  EXPECT_EQ(direct->packet.vbucket, 3);  // untouched by a direct choice
  EXPECT_EQ(Route(Request("k", true, -2)), Mux().GetPipeline(1));
  // -5 selects server 4; with three servers that index has no pipeline, so the request goes to the
  // dead one.
  EXPECT_EQ(Route(Request("k", true, -5)), Mux().DeadPipeline());

  // A partition without an active server parks the request on the dead pipeline.
  auto orphan = Request("", false);
  // Partition 2's row is {-1}, so the keyless request has no active server.
  orphan->packet.vbucket = 2;
  EXPECT_EQ(Route(orphan), Mux().DeadPipeline());
}

TEST_F(AgentRoutingTest, KeyDecidesThePartitionOnlyWhenPresent) {
  MakeAgent();
  Bootstrap(VbConfig(1, {{0}, {1}, {2}, {0}}));
  auto keyed = Request("some-key");
  // A preset vbucket is overwritten by the key's partition.
  keyed->packet.vbucket = 999;
  auto pipe = Route(keyed);
  const std::uint16_t vb = agent_->RoutingInfo()->vb_map->VbucketByKey("some-key");
  EXPECT_EQ(keyed->packet.vbucket, vb);
  EXPECT_EQ(pipe, Mux().GetPipeline(agent_->RoutingInfo()->vb_map->entries()[vb][0]));

  auto addressed = Request("", false);
  addressed->packet.vbucket = 1;
  EXPECT_EQ(Route(addressed), Mux().GetPipeline(1));
  EXPECT_EQ(addressed->packet.vbucket, 1);

  auto beyond = Request("", false);
  beyond->packet.vbucket = 4;
  // Four partitions (0 to 3), so vbucket 4 is beyond the map.
  EXPECT_TRUE(agent_->RouteRequest(beyond).error().Is(ErrInvalidVBucket()));
  // Each row lists one server, so replica 1 does not exist.
  EXPECT_TRUE(agent_->RouteRequest(Request("k", true, 1)).error().Is(ErrInvalidReplica()));
}

TEST_F(AgentRoutingTest, KetamaRouting) {
  MakeAgent();
  Bootstrap(KetamaConfig(1));
  EXPECT_TRUE(agent_->RouteRequest(Request("k", true, 1)).error().Is(ErrInvalidReplica()));
  // has_key is set but the key is empty, which ketama cannot hash.
  EXPECT_TRUE(agent_->RouteRequest(Request("", true)).error().Is(ErrCliInternalError()));
  std::uint32_t index = 0;
  ASSERT_FALSE(agent_->RoutingInfo()->ketama_map->NodeByKey("k", &index));
  EXPECT_EQ(Route(Request("k")), Mux().GetPipeline(static_cast<int>(index)));
}

TEST_F(AgentRoutingTest, ClosedAgentRefusesDispatch) {
  MakeAgent();
  Bootstrap(VbConfig(1, {{0}}));
  EXPECT_FALSE(agent_->Close());
  // Only the first Close succeeds; a second reports ErrShutdown.
  EXPECT_TRUE(agent_->Close().Is(ErrShutdown()));
  // The emptied holder makes routing fail, so dispatch is refused.
  EXPECT_TRUE(agent_->DispatchOp(Request("k")).error().Is(ErrShutdown()));
  EXPECT_TRUE(agent_->ZqlEps().empty());
}

TEST_F(AgentRoutingTest, RevisionRules) {
  MakeAgent();
  Bootstrap(VbConfig(7, {{0}, {1}}));
  auto installed = agent_->RoutingInfo();
  ASSERT_EQ(installed->rev_id, 7);
  struct Case {
    std::int64_t rev;
    std::size_t partitions;
    bool replaces;
  };
  // Revision 7 is identical and 6 older, so both are ignored. 9 is newer but has one partition
  // instead of two, so it is ignored too. Unversioned 0 replaces the table, and 8 then replaces
  // it.
  for (const Case& c : {Case{7, 2, false}, Case{6, 2, false}, Case{9, 1, false}, Case{0, 2, true},
                        Case{8, 2, true}}) {
    std::vector<std::vector<int>> entries(c.partitions, std::vector<int>{0});
    auto before = agent_->RoutingInfo();
    agent_->ApplyConfig(std::make_shared<const RouteConfig>(VbConfig(c.rev, entries)));
    EXPECT_EQ(agent_->RoutingInfo() != before, c.replaces) << "revision " << c.rev;
  }
  EXPECT_EQ(agent_->RoutingInfo()->rev_id, 8);
}

TEST_F(AgentRoutingTest, MovedRequestsKeepFirstDispatchOrder) {
  MakeAgent();
  Bootstrap(VbConfig(1, {{-1}}));
  const auto base = Clock::now();
  // Queued in the order t3, t1, t2 (all on the dead pipeline).
  for (auto [key, offset] : {std::pair{"t3", 3}, {"t1", 1}, {"t2", 2}}) {
    auto req = Request(key);
    // DispatchDirect is called without DispatchOp, so the owner and dispatch time are set by hand.
    req->owner = agent_;
    req->dispatch_time = base + std::chrono::milliseconds(offset);
    ASSERT_FALSE(agent_->DispatchDirect(req));
  }
  // Revision 2 replaces revision 1. The drained requests are requeued in dispatch-time order on
  // the new table's dead pipeline.
  agent_->ApplyConfig(std::make_shared<const RouteConfig>(VbConfig(2, {{-1}})));
  // Closing fails the queued requests in queue order.
  agent_->Close();
  auto calls = outcomes_.Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "t1");
  EXPECT_EQ(calls[1].first, "t2");
  EXPECT_EQ(calls[2].first, "t3");
  for (const auto& c : calls) EXPECT_TRUE(c.second.Is(ErrShutdown()));
}

TEST_F(AgentRoutingTest, FullQueueRefusesNewRequestsButNotRetries) {
  MakeAgent([](AgentConfig& c) { c.MaxQueueSize = 5; });
  Bootstrap(VbConfig(1, {{-1}}));
  // All five go to the dead pipeline, whose queue the bound of 5 then fills.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(agent_->DispatchOp(Request("k")).ok());
  auto refused = Request("refused");
  EXPECT_TRUE(agent_->DispatchOp(refused).error().Is(ErrOverload()));
  // Requeueing has no bound, so the retry is accepted even on a full queue.
  agent_->RequeueDirect(Request("retry"));
  EXPECT_TRUE(outcomes_.Take().empty());  // the retry was queued, nothing failed
  agent_->Close();
  auto calls = outcomes_.Take();
  EXPECT_EQ(calls.size(), 6u);  // five plus the retry; the refused one never calls back
  for (const auto& c : calls) EXPECT_NE(c.first, "refused");
}

TEST_F(AgentRoutingTest, DifferentPartitionCountIsIgnored) {
  ScopedLogger logger;
  MakeAgent();
  Bootstrap(VbConfig(1, std::vector<std::vector<int>>(1024, {0})));
  auto before = agent_->RoutingInfo();
  // Newer revision, but 512 partitions against the 1024 learned at bootstrap, so the table stays.
  agent_->ApplyConfig(
      std::make_shared<const RouteConfig>(VbConfig(2, std::vector<std::vector<int>>(512, {0}))));
  EXPECT_EQ(agent_->RoutingInfo(), before);
  bool logged = false;
  for (const auto& [level, line] : logger->lines()) {
    logged |= line == "Received a configuration with a different number of vbuckets.  Ignoring.";
  }
  EXPECT_TRUE(logged);
}

TEST_F(AgentRoutingTest, UnusableConfigurationClosesTheAgent) {
  MakeAgent();
  Bootstrap(VbConfig(1, {{-1}}));
  ASSERT_TRUE(agent_->DispatchOp(Request("queued")).ok());
  // A configuration with no servers and no endpoints does not pass the validity check, so applying
  // it closes the agent.
  CfgBucket cfg;  // no servers, no endpoints
  cfg.Rev = 5;
  cfg.NodeLocator = "vbucket";
  agent_->UpdateConfig(cfg);
  // UpdateConfig hands the configuration to the applier thread, so the checks wait for it to
  // finish.
  agent_->WaitApplierIdle();
  EXPECT_EQ(agent_->RoutingInfo(), nullptr);
  auto calls = outcomes_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].second.Is(ErrShutdown()));
}

// --- Response handling ---

std::shared_ptr<MemdQResponse> Response(std::uint16_t status, std::string value = "",
                                        std::uint8_t datatype = 0) {
  auto r = std::make_shared<MemdQResponse>();
  r->packet.magic = kResMagic;
  r->packet.status = status;
  r->packet.value = std::move(value);
  r->packet.datatype = datatype;
  // A parseable host and port, so a not-my-vbucket answer can reach ParseConfig.
  r->source_addr = "127.0.0.1:1";
  return r;
}

std::shared_ptr<const KvErrorMap> MapWith(std::uint16_t status, KvErrorMapError entry) {
  auto m = std::make_shared<KvErrorMap>();
  // Every map here has revision 1; InstallIfNotOlder accepts a later one of equal revision, as the
  // second install below relies on.
  m->Revision = 1;
  m->Errors[status] = std::move(entry);
  return m;
}

// A locked answer keeps its status, whatever the request: its own error, classed for
// retrying by the status table, and the error map's entry for 0x09 (not another status's)
// decides an automatic retry.
TEST_F(AgentRoutingTest, LockedIsItsOwnErrorWhateverTheOpcode) {
  // Without error maps every opcode gets ErrLocked with the status unchanged. With maps on, only
  // an entry for the locked status itself triggers an automatic retry.
  MakeAgent();
  Bootstrap(VbConfig(1, {{-1}}));
  for (CommandCode opcode : {cmd::kSet, cmd::kReplace, cmd::kDelete, cmd::kSetMeta, cmd::kGet}) {
    SCOPED_TRACE(static_cast<int>(opcode));
    auto resp = Response(kStatusLocked);
    Error err;
    EXPECT_FALSE(agent_->HandleOpRoutingResp(resp, Request("k", true, 0, opcode), err));
    EXPECT_EQ(resp->packet.status, kStatusLocked);
    EXPECT_EQ(err, ErrLocked()) << err.Message();
    EXPECT_EQ(RetryClassOf(err), RetryClass::kLocked);
  }
  // A success answer clears the preset error.
  Error ok = ErrTmpFail();
  EXPECT_FALSE(agent_->HandleOpRoutingResp(Response(0), Request("k"), ok));
  EXPECT_FALSE(ok);

  MakeAgent([](AgentConfig& c) { c.UseKvErrorMaps = true; });
  Bootstrap(VbConfig(1, {{-1}}));
  KvErrorMapError temp{"ETMPFAIL", "temp", {"temp", "auto-retry"}, {"constant", 50, 50, 0, 1000}};
  agent_->ErrorMap().InstallIfNotOlder(MapWith(kStatusTmpFail, temp));
  auto req = Request("k", true, 0, cmd::kGet);
  req->owner = agent_;
  req->dispatch_time = Clock::now();
  Error err;
  // The map holds only the tmpfail entry, so a locked answer is not retried.
  EXPECT_FALSE(agent_->HandleOpRoutingResp(Response(kStatusLocked), req, err));
  EXPECT_EQ(err, ErrLocked());

  KvErrorMapError locked{
      "LOCKED", "locked", {"item-locked", "auto-retry"}, {"constant", 50, 50, 0, 1000}};
  agent_->ErrorMap().InstallIfNotOlder(MapWith(kStatusLocked, locked));
  // With an auto-retry entry for the locked status, 0 + 50 ms is within 1000 ms, so the request is
  // retried and counted once.
  EXPECT_TRUE(agent_->HandleOpRoutingResp(Response(kStatusLocked), req, err));
  EXPECT_EQ(req->retry_count.load(), 1u);
}

TEST_F(AgentRoutingTest, ErrorMapAutoRetryWithinItsBudget) {
  MakeAgent([](AgentConfig& c) { c.UseKvErrorMaps = true; });
  Bootstrap(VbConfig(1, {{-1}}));
  KvErrorMapError entry{"ETMPFAIL", "temp", {"temp", "auto-retry"}, {"constant", 50, 50, 0, 1000}};
  agent_->ErrorMap().InstallIfNotOlder(MapWith(kStatusTmpFail, entry));

  auto req = Request("k");
  req->owner = agent_;
  req->dispatch_time = Clock::now();
  Error err;
  // Fresh dispatch: 0 + 50 ms is within the 1000 ms budget, so one retry is scheduled after 50 ms.
  EXPECT_TRUE(agent_->HandleOpRoutingResp(Response(kStatusTmpFail), req, err));
  EXPECT_EQ(req->retry_count.load(), 1u);
  EXPECT_EQ(agent_->PendingRetries(), 1u);

  // Beyond the budget: no retry, the status's error.
  auto late = Request("late");
  late->owner = agent_;
  // Elapsed 980 ms plus the 50 ms delay is 1030 ms, beyond the 1000 ms budget.
  late->dispatch_time = Clock::now() - std::chrono::milliseconds(980);
  EXPECT_FALSE(agent_->HandleOpRoutingResp(Response(kStatusTmpFail), late, err));
  EXPECT_TRUE(err.Is(ErrTmpFail()));

  // A pending retry is failed by Close, before it returns.
  agent_->Close();
  EXPECT_EQ(agent_->PendingRetries(), 0u);
  auto calls = outcomes_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].second.Is(ErrShutdown()));
}

TEST_F(AgentRoutingTest, NoRetryWithoutTimeBudgetOrWithMapsOff) {
  for (bool maps_on : {true, false}) {
    MakeAgent([&](AgentConfig& c) { c.UseKvErrorMaps = maps_on; });
    Bootstrap(VbConfig(1, {{-1}}));
    // Maps on with a zero budget: 1 ms elapsed plus 0 delay exceeds 0. Maps off: the entry is
    // never consulted, whatever its budget.
    const std::int64_t budget = maps_on ? 0 : 100000;
    KvErrorMapError entry{"E", "d", {"auto-retry"}, {"constant", 0, 0, 0, budget}};
    agent_->ErrorMap().InstallIfNotOlder(MapWith(kStatusTmpFail, entry));
    auto req = Request("k");
    req->owner = agent_;
    req->dispatch_time = Clock::now() - std::chrono::milliseconds(1);
    Error err;
    EXPECT_FALSE(agent_->HandleOpRoutingResp(Response(kStatusTmpFail), req, err)) << maps_on;
    EXPECT_TRUE(err.Is(ErrTmpFail()));
  }
}

TEST_F(AgentRoutingTest, ErrorsWithAndWithoutEnhancedErrors) {
  MakeAgent([](AgentConfig& c) {
    c.UseEnhancedErrors = true;
    c.UseKvErrorMaps = true;
  });
  Bootstrap(VbConfig(1, {{-1}}));
  Error err;
  agent_->HandleOpRoutingResp(
      Response(kStatusKeyNotFound, R"({"error":{"context":"ctx","ref":"r1"}})", 0x01), Request("k"),
      err);
  // No map entry for key-not-found, so the name is empty and the description comes from the status
  // table, with context and ref from the JSON body.
  EXPECT_EQ(err.Message(), "key not found (, context: ctx, ref: r1)");
  EXPECT_TRUE(ErrorCause(err).Is(ErrKeyNotFound()));

  MakeAgent([](AgentConfig& c) { c.UseKvErrorMaps = true; });
  Bootstrap(VbConfig(1, {{-1}}));
  // Without enhanced errors, the error for 0x4f comes from the map entry, with no wrapped cause.
  agent_->ErrorMap().InstallIfNotOlder(MapWith(0x4f, {"EWEIRD", "a weird status", {}, {}}));
  agent_->HandleOpRoutingResp(Response(0x4f), Request("k"), err);
  EXPECT_EQ(err.Message(), "a weird status (EWEIRD)");
  EXPECT_EQ(ErrorCause(err), err);
  agent_->HandleOpRoutingResp(Response(0x4e), Request("k"), err);
  // 0x4e has neither a map entry nor a status-table error, so the generic error shows it in
  // decimal (78).
  EXPECT_EQ(err.Message(), "an unknown error occurred (78)");
}

TEST_F(AgentRoutingTest, NotMyVbucketWithBadSourceStillRetries) {
  ScopedLogger logger;
  MakeAgent();
  Bootstrap(VbConfig(1, {{-1}}));
  auto req = Request("k");
  req->owner = agent_;
  req->dispatch_time = Clock::now();
  auto resp = Response(kStatusNotMyVBucket, "not a configuration");
  // No port, so the host cannot be extracted: the configuration update is skipped but the request
  // is still retried.
  resp->source_addr = "no-port";
  Error err;
  EXPECT_TRUE(agent_->HandleOpRoutingResp(resp, req, err));
  EXPECT_EQ(agent_->PendingRetries(), 1u);
  // NMV retries do not count toward retry_count.
  EXPECT_EQ(req->retry_count.load(), 0u);
  bool logged = false;
  for (const auto& [level, line] : logger->lines()) {
    logged |= line == "NMV response source address was invalid, skipping config update";
  }
  EXPECT_TRUE(logged);
  // After the delay the request is queued again (and fails only at Close).
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (agent_->PendingRetries() != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(agent_->PendingRetries(), 0u);
  // After 100 ms the request is requeued on the dead pipeline, where it stays without a callback
  // until Close.
  EXPECT_TRUE(outcomes_.Take().empty());
}

}  // namespace
}  // namespace nvkitcore
