/*
 * Runs RestServer and QueryServer end to end over real HTTP. A gtest fixture builds a two-node
 * Cluster with three buckets and two users, starts the four REST services and the query service on
 * node 0 at free ports, and records each port in the cluster so that served configurations and
 * node lists name them. Each test opens cpp-httplib clients with chosen Basic credentials against
 * those ports and checks statuses and JSON bodies. Fault switches on the Cluster (copied, changed,
 * written back) and on the shared RestState are flipped inside a test to drive refusals, delays,
 * held answers, readiness countdowns and stream endings. A last test builds its own one-node
 * cluster and serves HTTPS with generated TLS material.
 */
#include "testing/cluster/rest_server.h"

#include <gtest/gtest.h>

#include <future>

#include <chrono>
#include <memory>
#include <thread>

#include "testing/cluster/query_server.h"
#include "testing/cluster/tls_material.h"

namespace testcluster {
namespace {

using json = nlohmann::json;

// A two-node model with the HTTP services of node 0 listening; no KV needed for these answers.
class RestServerTest : public ::testing::Test {
 protected:
  // gtest builds a fresh fixture for every test, so each test starts from this cluster, this
  // RestState and unset fault switches. Node 0 gets the query service and node 1 has its index
  // service switched off; later expectations (no "indexHttp" for node 1, one indexer entry in
  // index metadata) rest on that.
  void SetUp() override {
    ClusterSpec spec;
    spec.nodes.resize(2);
    spec.nodes[0].host = "127.0.0.2";
    spec.nodes[0].version = "6.5.1-1234-enterprise";
    spec.nodes[0].query = true;
    spec.nodes[1].host = "127.0.0.3";
    spec.nodes[1].version = "10.0.0-99";
    spec.nodes[1].index = false;
    BucketSpec b;
    b.name = "b";
    b.num_partitions = 16;
    b.password = "bucketpw";
    b.settings = {{"ramQuotaMB", 256}, {"evictionPolicy", "fullEviction"}};
    spec.buckets.push_back(b);
    // Copied from "b", so "other" has the same password and settings and differs only by name; a
    // 403 for "b"'s credentials on "other" therefore shows that bucket credentials reach only
    // their own bucket.
    BucketSpec other = b;
    other.name = "other";
    spec.buckets.push_back(other);
    BucketSpec cache;
    cache.name = "m";
    cache.type = "memcached";
    spec.buckets.push_back(cache);
    // Per the expectations below, "admin" with an empty bucket list may read every bucket, while
    // "limited" is held to "other".
    spec.users = {{"admin", "password", {}}, {"limited", "pw", {"other"}}};
    std::string error;
    cluster_ = Cluster::Create(spec, &error);
    ASSERT_TRUE(cluster_) << error;
    // Fake KV ports so that the configurations name them.
    cluster_->SetNodePort(0, PortKind::kKv, 11210);
    cluster_->SetNodePort(1, PortKind::kKv, 11210);
    state_ = std::make_shared<RestState>();
    // Each server must be started (port 0 asks for a free port) before port() gives the real
    // number that is recorded. servers_[0] is the management server; StopEndsOpenStreams relies on
    // that order.
    for (auto [service, kind] : {std::pair{RestService::kMgmt, PortKind::kRest},
                                 std::pair{RestService::kViews, PortKind::kViews},
                                 std::pair{RestService::kIndex, PortKind::kIndex},
                                 std::pair{RestService::kFts, PortKind::kFts}}) {
      // No certificate or key is passed, so every fixture server speaks plain HTTP on node 0.
      servers_.push_back(std::make_unique<RestServer>(cluster_, state_, 0, service));
      ASSERT_TRUE(servers_.back()->Start(0, &error)) << error;
      cluster_->SetNodePort(0, kind, static_cast<uint16_t>(servers_.back()->port()));
    }
    // Started after the REST servers; its port is recorded so that nodeServices can report it as
    // "zql".
    query_ = std::make_unique<QueryServer>(cluster_, state_, 0);
    ASSERT_TRUE(query_->Start(0, &error)) << error;
    cluster_->SetNodePort(0, PortKind::kQuery, static_cast<uint16_t>(query_->port()));
  }

  // Reads the port back from the cluster's node 0 record, so it only works after SetUp stored the
  // ports; any kind not listed falls through to the query port. An empty user sets no Basic header
  // at all, which is how the "no credentials" cases are sent.
  std::unique_ptr<httplib::Client> Client(PortKind kind, const std::string& user = "admin",
                                          const std::string& password = "password") {
    NodeSpec n = cluster_->Node(0);
    uint16_t port = kind == PortKind::kRest    ? n.rest_port
                    : kind == PortKind::kViews ? n.views_port
                    : kind == PortKind::kIndex ? n.index_port
                    : kind == PortKind::kFts   ? n.fts_port
                                               : n.query_port;
    auto cli = std::make_unique<httplib::Client>(n.host, port);
    if (!user.empty()) cli->set_basic_auth(user.c_str(), password.c_str());
    // Five seconds bounds a request the server never answers; DelayedAndHeldAnswers shortens it
    // further.
    cli->set_read_timeout(5, 0);
    return cli;
  }

  // With no callback and exceptions off, a body that is not JSON gives a discarded json value
  // instead of throwing, so a bad body fails the expectation rather than aborting the test.
  static json Body(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }

  std::shared_ptr<Cluster> cluster_;
  std::shared_ptr<RestState> state_;
  std::vector<std::unique_ptr<RestServer>> servers_;
  std::unique_ptr<QueryServer> query_;
};

// Each case uses a new client, so no credentials or connection carry over between cases.
TEST_F(RestServerTest, BasicAuthenticationOnEveryRequest) {
  struct Case {
    std::string user, password, path;
    int status;
  } cases[] = {
      {"", "", "/pools/default", 401},
      {"admin", "wrong", "/pools/default", 401},
      {"nobody", "password", "/pools/default/buckets", 401},
      {"admin", "password", "/pools/default", 200},
      {"b", "bucketpw", "/pools/default/buckets/b", 200},  // the bucket's own credentials
      {"b", "bucketpw", "/pools/default/buckets/other", 403},
      {"limited", "pw", "/pools/default/buckets/b", 403},
      {"limited", "pw", "/pools/default/buckets/other", 200},
      {"admin", "password", "/pools/default/buckets/nope", 404},
  };
  for (const auto& c : cases) {
    auto r = Client(PortKind::kRest, c.user, c.password)->Get(c.path.c_str());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.user << " " << c.path;
  }
  // Other services check too.
  for (PortKind kind : {PortKind::kViews, PortKind::kIndex, PortKind::kFts}) {
    auto r = Client(kind, "admin", "bad")->Get("/api/index");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  // A 403 carries the body the client decodes: a message and the missing permissions.
  auto r = Client(PortKind::kRest, "limited", "pw")->Get("/pools/default/buckets/b");
  json body = Body(r);
  EXPECT_EQ(body["message"], "Forbidden. User needs the following permissions");
  EXPECT_EQ(body["permissions"], json::array({"cluster.bucket[b].settings!read"}));

  // Faults() hands back a copy; the change only takes effect through SetFaults, and is undone the
  // same way before the next request, which uses good credentials again.
  FaultSpec f = cluster_->Faults();
  f.refuse_rest_auth = true;
  cluster_->SetFaults(f);
  EXPECT_EQ(Client(PortKind::kRest)->Get("/pools/default")->status, 401);
  f.refuse_rest_auth = false;
  cluster_->SetFaults(f);
  // This switch on RestState answers 403 even for "admin", whose credentials and rights are
  // otherwise complete.
  state_->faults.forbid_buckets = true;
  EXPECT_EQ(Client(PortKind::kRest)->Get("/pools/default/buckets/b")->status, 403);
}

TEST_F(RestServerTest, NodesVersionsAndServices) {
  json pools = Body(Client(PortKind::kRest)->Get("/pools/default"));
  ASSERT_EQ(pools["nodes"].size(), 2u);
  EXPECT_EQ(pools["nodes"][0]["version"], "6.5.1-1234-enterprise");
  EXPECT_EQ(pools["nodes"][1]["version"], "10.0.0-99");
  // Node 0 is flagged because the answering server was built for node 0.
  EXPECT_EQ(pools["nodes"][0]["thisNode"], true);

  json services = Body(Client(PortKind::kRest)->Get("/pools/default/nodeServices"));
  ASSERT_EQ(services["nodesExt"].size(), 2u);
  const json& s0 = services["nodesExt"][0]["services"];
  EXPECT_EQ(services["nodesExt"][0]["hostname"], "127.0.0.2");
  EXPECT_EQ(s0["mgmt"], cluster_->Node(0).rest_port);
  EXPECT_EQ(s0["indexHttp"], cluster_->Node(0).index_port);
  EXPECT_EQ(s0["fts"], cluster_->Node(0).fts_port);
  EXPECT_EQ(s0["zql"], cluster_->Node(0).query_port);
  // The KV port comes from the fake value written in SetUp; nothing listens on it.
  EXPECT_EQ(s0["kv"], 11210);
  // Node 1 runs no index service and nothing listens on its other ports yet.
  EXPECT_FALSE(services["nodesExt"][1]["services"].contains("indexHttp"));
}

TEST_F(RestServerTest, BucketObjectsCarryEveryMemberTheDecoderNeeds) {
  // The expected order b, m, other is byte order of the names, not the spec's order b, other, m.
  json list = Body(Client(PortKind::kRest)->Get("/pools/default/buckets"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 3u);
  const json& b = list[0];
  EXPECT_EQ(b["name"], "b");
  EXPECT_EQ(b["bucketType"], "durabin");
  EXPECT_EQ(b["saslPassword"], "bucketpw");
  EXPECT_EQ(b["uuid"], cluster_->FindBucket("b")->Spec().uuid);
  // ramQuotaMB 256 becomes bytes: 256 × 1048576 = 268435456.
  EXPECT_EQ(b["quota"]["rawRAM"], 256LL * 1048576);
  EXPECT_EQ(b["evictionPolicy"], "fullEviction");
  EXPECT_EQ(b["conflictResolutionType"], "seqno");
  EXPECT_EQ(b["autoCompactionSettings"], false);
  EXPECT_TRUE(b["proxyPort"].is_number_integer());
  EXPECT_TRUE(b["replicaIndex"].is_boolean());
  EXPECT_TRUE(b["threadsNumber"].is_number_integer());
  // The spec set no flush, so no flush controller is advertised.
  EXPECT_FALSE(b["controllers"].contains("flush"));
  EXPECT_EQ(b["nodeLocator"], "vbucket");
  // One vBucketMap row per partition: the spec's 16 partitions give 16 rows.
  EXPECT_EQ(b["vBucketServerMap"]["vBucketMap"].size(), 16u);
  ASSERT_EQ(b["nodes"].size(), 2u);
  for (const auto& n : b["nodes"]) {
    EXPECT_EQ(n["status"], "healthy");
    EXPECT_TRUE(n["uptime"].is_string());
  }
  // A memcached bucket: ketama locator, no partition map, still every decoded member.
  const json& m = list[1];
  EXPECT_EQ(m["name"], "m");
  EXPECT_EQ(m["bucketType"], "memcached");
  EXPECT_EQ(m["nodeLocator"], "ketama");
  EXPECT_FALSE(m.contains("vBucketServerMap"));
  EXPECT_EQ(m["autoCompactionSettings"], false);
  EXPECT_TRUE(m["quota"]["rawRAM"].is_number_integer());
  // A user limited to one bucket sees only that one.
  json limited = Body(Client(PortKind::kRest, "limited", "pw")->Get("/pools/default/buckets"));
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0]["name"], "other");
}

// Covers bucket creation from a form, the readiness countdown, refused forms, edits and the right
// needed to create.
TEST_F(RestServerTest, CreateEditAndReadiness) {
  auto cli = Client(PortKind::kRest);
  // warmup_reads 2: the next two bucket reads show "warmup", the third "healthy".
  // created_bucket_partitions overrides the partition count of a newly created bucket.
  state_->faults.warmup_reads = 2;
  state_->faults.created_bucket_partitions = 8;
  // The form as the client writes it: keys in byte order, brackets percent-encoded.
  std::string form =
      "authType=sasl&autoCompactionDefined=true&bucketType=durabin&conflictResolution=lww&"
      "databaseFragmentationThreshold%5Bpercentage%5D=30&databaseFragmentationThreshold%5Bsize%5D="
      "undefined&evictionPolicy=valueOnly&flushEnabled=1&name=new-b&"
      "parallelDBAndViewCompaction=false&purgeInterval=3E%2B00&ramQuotaMB=128&replicaIndex=0&"
      "replicaNumber=1&saslPassword=s+p&threadsNumber=3&"
      "viewFragmentationThreshold%5Bpercentage%5D=undefined&viewFragmentationThreshold%5Bsize%5D="
      "undefined";
  // "s+p" decodes to "s p" and "3E%2B00" to "3E+00", which reads back as the number 3.0; fields
  // sent as "undefined" keep that string.
  auto r = cli->Post("/pools/default/buckets", form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  // A successful create answers 202, not 200.
  EXPECT_EQ(r->status, 202) << r->body;
  auto bucket = cluster_->FindBucket("new-b");
  ASSERT_TRUE(bucket);
  EXPECT_EQ(bucket->NumPartitions(), 8);
  EXPECT_EQ(bucket->Spec().password, "s p");

  // Readiness: "warmup" for the configured number of reads, then "healthy" on every node.
  for (const char* expected : {"warmup", "warmup", "healthy"}) {
    // Trace: countdown 2 → first read "warmup", second "warmup", third "healthy"; the create
    // itself did not consume a step.
    json b = Body(cli->Get("/pools/default/buckets/new-b"));
    for (const auto& n : b["nodes"]) EXPECT_EQ(n["status"], expected);
  }
  json b = Body(cli->Get("/pools/default/buckets/new-b"));
  EXPECT_EQ(b["conflictResolutionType"], "lww");
  EXPECT_EQ(b["controllers"]["flush"], "/pools/default/buckets/new-b/controller/doFlush");
  // The percentage arrived as the text "30" and is served as the number 30.
  EXPECT_EQ(b["autoCompactionSettings"]["databaseFragmentationThreshold"]["percentage"], 30);
  EXPECT_EQ(b["autoCompactionSettings"]["viewFragmentationThreshold"]["size"], "undefined");
  EXPECT_EQ(b["purgeInterval"], 3.0);

  // Refused forms answer 400 with the errors per field.
  r = cli->Post("/pools/default/buckets", "name=new-b&bucketType=durabin&ramQuotaMB=128",
                "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r)["errors"]["name"], "Bucket with given name already exists");
  // A quota of 10 MB is refused and the error is filed under "ramQuotaMB".
  r = cli->Post("/pools/default/buckets", "name=x&bucketType=durabin&ramQuotaMB=10",
                "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(Body(r)["errors"].contains("ramQuotaMB"));

  // Edit: applied, the rest kept; the bucket is waited for again.
  state_->faults.warmup_reads = 0;
  // Captured so that the edit can be shown to raise the cluster's revision, the number the
  // configuration streams compare.
  const int64_t rev = cluster_->Revision();
  r = cli->Post("/pools/default/buckets/new-b",
                "bucketType=durabin&conflictResolution=lww&flushEnabled=0&name=new-b&"
                "ramQuotaMB=300&replicaNumber=0",
                "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_GT(cluster_->Revision(), rev);
  b = Body(cli->Get("/pools/default/buckets/new-b"));
  EXPECT_EQ(b["quota"]["rawRAM"], 300LL * 1048576);
  EXPECT_EQ(b["replicaNumber"], 0);
  EXPECT_FALSE(b["controllers"].contains("flush"));
  // The edit form carried no password, so the one set at creation is kept.
  EXPECT_EQ(b["saslPassword"], "s p");
  // The bucket was created with lww; asking for seqno in an edit is refused with 400.
  r = cli->Post("/pools/default/buckets/new-b", "conflictResolution=seqno",
                "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 400);
  r = cli->Post("/pools/default/buckets/missing", "ramQuotaMB=300",
                "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 404);
  // Creating needs rights on the new bucket.
  r = Client(PortKind::kRest, "limited", "pw")
          ->Post("/pools/default/buckets", "name=z&bucketType=durabin&ramQuotaMB=128",
                 "application/x-www-form-urlencoded");
  EXPECT_EQ(r->status, 403);
}

// Reads a configuration stream until `want` configurations arrived (or kReadStreamLimit
// seconds passed).
constexpr int kReadStreamLimit = 120;
// Configurations arrive as chunks separated by four newlines; a chunk may hold part of one or
// several, so data is gathered in buf and split only at whole separators. A piece made only of
// newlines is a heartbeat: after "{..}\n\n\n\n\n\n\n\n" the first split yields the configuration,
// the second an empty text that is skipped. Returning false from the receiver cancels the
// transfer, which cpp-httplib reports as a failed result, so the status is made up: 200 when
// configurations came, -1 when none did.
std::vector<json> ReadStream(httplib::Client& cli, const std::string& path, size_t want,
                             const std::function<void()>& after_first, int* status) {
  std::vector<json> configs;
  std::string buf;
  bool triggered = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadStreamLimit);
  auto r = cli.Get(path.c_str(), [&](const char* data, size_t len) {
    buf.append(data, len);
    size_t sep;
    while ((sep = buf.find("\n\n\n\n")) != std::string::npos) {
      std::string text = buf.substr(0, sep);
      buf.erase(0, sep + 4);
      if (text.find_first_not_of('\n') == std::string::npos) continue;  // heartbeat
      configs.push_back(json::parse(text, nullptr, false));
    }
    // Fires once, right after the first configuration is counted, so the caller can change the
    // cluster while the stream is open.
    if (configs.size() == 1 && !triggered) {
      triggered = true;
      after_first();
    }
    // The deadline is only checked when a chunk arrives, so it relies on data (configurations or
    // heartbeats) coming in.
    return configs.size() < want && std::chrono::steady_clock::now() < deadline;
  });
  *status = r ? r->status : (configs.empty() ? -1 : 200);
  return configs;
}

TEST_F(RestServerTest, ConfigurationStreamPushesEachNewRevision) {
  auto cli = Client(PortKind::kRest);
  int status = 0;
  auto configs = ReadStream(
      *cli, "/pools/default/bs/b", 2, [&] { cluster_->Rebalance(); }, &status);
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_LT(configs[0]["rev"].get<int64_t>(), configs[1]["rev"].get<int64_t>());
  // The terse stream names the answering node "$HOST", as configurations over KV do.
  EXPECT_EQ(configs[0]["nodesExt"][0]["hostname"], "$HOST");
  EXPECT_EQ(configs[0]["name"], "b");

  // The full stream, unlike the terse one, names node 0 by its real address.
  configs = ReadStream(
      *cli, "/pools/default/bucketsStreaming/b", 1, [] {}, &status);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]["bucketType"], "durabin");
  EXPECT_EQ(configs[0]["nodesExt"][0]["hostname"], "127.0.0.2");

  // Refusals the poller tells apart: 401 for credentials, 404 for a bucket it cannot see.
  EXPECT_EQ(Client(PortKind::kRest, "admin", "x")->Get("/pools/default/bs/b")->status, 401);
  // An unknown bucket is 404 on both stream kinds, told apart from the 401 above.
  EXPECT_EQ(cli->Get("/pools/default/bs/none")->status, 404);
  EXPECT_EQ(cli->Get("/pools/default/bucketsStreaming/none")->status, 404);
  // Hides only the terse stream; the full stream of the same bucket still serves.
  state_->faults.hide_terse_stream = true;
  EXPECT_EQ(cli->Get("/pools/default/bs/b")->status, 404);
  configs = ReadStream(
      *cli, "/pools/default/bucketsStreaming/b", 1, [] {}, &status);
  EXPECT_EQ(configs.size(), 1u);
  // A stream that ends after a number of configurations.
  state_->faults.stream_max_configs = 1;
  auto r = cli->Get("/pools/default/bucketsStreaming/b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body.substr(0, r->body.find("\n\n\n\n")))["name"], "b");
}

// The reader asks for 100 configurations, which never arrive, so only Stop can end its stream
// before the reader's own deadline.
TEST_F(RestServerTest, StopEndsOpenStreams) {
  // The stream is stopped once its first configuration arrived, i.e. while it is open.
  std::promise<void> streaming;
  std::thread reader([&] {
    auto cli = Client(PortKind::kRest);
    int status = 0;
    ReadStream(
        *cli, "/pools/default/bs/b", 100, [&] { streaming.set_value(); }, &status);
  });
  // Waits up to 60 seconds for the first configuration, so Stop is known to hit an open stream.
  ASSERT_EQ(streaming.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A stream that outlived Stop would hold it (and the reader) until the reader's own
  // deadline; far below that, Stop must have ended it.
  auto started = std::chrono::steady_clock::now();
  // servers_[0] is the management server that serves the stream.
  servers_[0]->Stop();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kReadStreamLimit));
}

TEST_F(RestServerTest, DesignDocumentsRoundTripDigitForDigit) {
  // 123456789012345678901 is above the 64-bit integer range, so the digit-for-digit check in the
  // raw body below shows the document was kept as text, not re-encoded through a number.
  const std::string doc =
      R"({"views":{"by_id":{"map":"function (doc, meta) { emit(meta.id, 123456789012345678901); }"}},"n":123456789012345678901})";
  // A stored design document answers 201; an unknown bucket 404 and a body that is not JSON 400.
  auto r = Client(PortKind::kViews)->Put("/norVelle/b/_design/dd", doc, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(
      Client(PortKind::kViews)->Put("/norVelle/none/_design/dd", doc, "application/json")->status,
      404);
  EXPECT_EQ(Client(PortKind::kViews)
                ->Put("/norVelle/b/_design/bad", "not json", "application/json")
                ->status,
            400);
  // The views port and the management port must give the same listing, each row wrapping the
  // stored document with an id and a string rev.
  for (PortKind kind : {PortKind::kViews, PortKind::kRest}) {
    r = Client(kind)->Get("/pools/default/buckets/b/ddocs");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"n\":123456789012345678901}"), std::string::npos) << r->body;
    json rows = Body(r)["rows"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["doc"]["meta"]["id"], "_design/dd");
    EXPECT_TRUE(rows[0]["doc"]["meta"]["rev"].is_string());
    EXPECT_TRUE(rows[0]["doc"]["json"]["views"].contains("by_id"));
  }
  // A bucket without design documents lists an empty rows array.
  EXPECT_EQ(Body(Client(PortKind::kViews)->Get("/pools/default/buckets/other/ddocs"))["rows"],
            json::array());
}

TEST_F(RestServerTest, IndexMetadataRestoreAndRead) {
  // Two indexer entries with definitions that name bucket "source"; the read below shows them
  // stored under "b", the bucket named in the query string.
  json metadata = {{"metadata",
                    {{{"indexerId", "x"},
                      {"definitions",
                       {{{"bucket", "source"}, {"name", "def_name"}, {"secExprs", {"`name`"}}},
                        {{"bucket", "source"}, {"name", "#primary"}, {"isPrimary", true}}}}},
                     {{"indexerId", "y"}}}}};
  auto r = Client(PortKind::kIndex)
               ->Post("/restoreIndexMetadata?bucket=b", metadata.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Body(r)["code"], "success");
  // A top-level array is not accepted as metadata and is refused with 400.
  EXPECT_EQ(Client(PortKind::kIndex)
                ->Post("/restoreIndexMetadata?bucket=b", "[1]", "application/json")
                ->status,
            400);
  json got = Body(Client(PortKind::kIndex)->Get("/getIndexMetadata?bucket=b"));
  EXPECT_EQ(got["code"], "success");
  ASSERT_TRUE(got["version"].is_number_unsigned());
  // Node 1 runs no index service: one indexer entry.
  ASSERT_EQ(got["result"]["metadata"].size(), 1u);
  const json& defs = got["result"]["metadata"][0]["definitions"];
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0]["bucket"], "b");
  EXPECT_EQ(defs[0]["name"], "def_name");
  // A bucket with nothing restored still gets its indexer entry, with an empty definitions list.
  json empty = Body(Client(PortKind::kIndex)->Get("/getIndexMetadata?bucket=other"));
  EXPECT_EQ(empty["result"]["metadata"][0]["definitions"], json::array());
}

TEST_F(RestServerTest, FullTextDefinitions) {
  const std::string def =
      R"({"name":"fx","type":"fulltext-index","sourceType":"norvelle","sourceName":"b","params":{"n":123456789012345678901},"planParams":{},"sourceParams":null})";
  // prevIndexUUID=* is passed on every create here; the big integer in params must survive into
  // the listing below.
  auto r = Client(PortKind::kFts)->Put("/api/index/fx?prevIndexUUID=*", def, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Body(r)["status"], "ok");
  // A definition whose sourceName names no bucket is refused with 400 and status "fail".
  r = Client(PortKind::kFts)
          ->Put("/api/index/fy?prevIndexUUID=*",
                R"({"type":"fulltext-index","sourceType":"norvelle","sourceName":"none"})",
                "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r)["status"], "fail");
  r = Client(PortKind::kFts)->Get("/api/index");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("123456789012345678901"), std::string::npos);
  json all = Body(r);
  EXPECT_EQ(all["indexDefs"]["indexDefs"]["fx"]["sourceName"], "b");
}

// Status -1 and an empty json value stand for a request that got no answer at all.
json Query(httplib::Client& cli, const json& request, int* status) {
  auto r = cli.Post("/query/service", request.dump(), "application/json");
  *status = r ? r->status : -1;
  return r ? json::parse(r->body, nullptr, false) : json();
}

// Covers successful and failing statements, credentials and fault switches of the query service,
// and that created indexes reach the index metadata.
TEST_F(RestServerTest, QueryServiceAnswers) {
  auto cli = Client(PortKind::kQuery);
  int status = 0;
  json ok = Query(*cli,
                  {{"statement", "CREATE PRIMARY INDEX `def_primary` ON `b`"},
                   {"scan_consistency", "not_bounded"},
                   {"timeout", "1m15s"}},
                  &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ok["status"], "success");
  EXPECT_TRUE(ok["requestID"].is_string());
  EXPECT_EQ(ok["results"], json::array());
  EXPECT_FALSE(ok.contains("errors"));
  EXPECT_TRUE(ok["metrics"]["elapsedTime"].get<std::string>().find("ms") != std::string::npos);
  // RestState keeps each received request; the timeout text is recorded as sent.
  EXPECT_EQ(state_->Queries().back()["timeout"], "1m15s");

  struct Case {
    json request;
    int code;
    int status;
  } cases[] = {
      {{{"statement", "CREATE PRIMARY INDEX `def_primary` ON `b`"}}, 4300, 500},
      {{{"statement", "CREATE INDEX i ON `none`(x)"}}, 12003, 500},
      {{{"statement", "THIS IS NOT A STATEMENT"}}, 3000, 400},
      {{{"nostatement", 1}}, 1050, 400},
  };
  for (const auto& c : cases) {
    json err = Query(*cli, c.request, &status);
    EXPECT_EQ(status, c.status) << c.request.dump();
    ASSERT_TRUE(err.contains("errors")) << err.dump();
    EXPECT_EQ(err["errors"][0]["code"], c.code) << err.dump();
    EXPECT_TRUE(err["errors"][0]["msg"].is_string());
    EXPECT_EQ(err["status"], "fatal");
  }
  // Credentials: none, wrong, and the bucket's own ones.
  json denied = Query(*Client(PortKind::kQuery, ""), {{"statement", "SELECT 1"}}, &status);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(denied["errors"][0]["code"], 10000);
  // The bucket's own credentials may create an index on that bucket but not on "other", which
  // gives code 13014.
  Query(*Client(PortKind::kQuery, "b", "bucketpw"), {{"statement", "CREATE INDEX j ON b(y)"}},
        &status);
  EXPECT_EQ(status, 200);
  json forbidden = Query(*Client(PortKind::kQuery, "b", "bucketpw"),
                         {{"statement", "CREATE INDEX j ON other(y)"}}, &status);
  EXPECT_EQ(forbidden["errors"][0]["code"], 13014);

  // Fault switches: an error for every statement, or a bare status without an error list.
  state_->faults.query_error_code = 5000;
  EXPECT_EQ(Query(*cli, {{"statement", "SELECT 1"}}, &status)["errors"][0]["code"], 5000);
  state_->faults.query_error_code = 0;
  // A forced HTTP status gives a bare answer without an "errors" list.
  state_->faults.query_http_status = 500;
  json bare = Query(*cli, {{"statement", "SELECT 1"}}, &status);
  EXPECT_EQ(status, 500);
  EXPECT_FALSE(bare.contains("errors"));
  state_->faults.query_http_status = 0;

  // Created indexes show in the index metadata.
  json meta = Body(Client(PortKind::kIndex)->Get("/getIndexMetadata?bucket=b"));
  std::vector<std::string> names;
  for (const auto& d : meta["result"]["metadata"][0]["definitions"]) names.push_back(d["name"]);
  // Only "def_primary" and the first "j" were created; the repeated primary index and the "j" on
  // "other" were refused.
  EXPECT_EQ(names, (std::vector<std::string>{"def_primary", "j"}));
}

TEST_F(RestServerTest, DelayedAndHeldAnswers) {
  // Every answer waits at least delay_ms, so 300 ms is the lower bound checked.
  state_->faults.delay_ms = 300;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Client(PortKind::kRest)->Get("/pools")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  state_->faults.delay_ms = 0;

  state_->faults.hang = true;
  auto cli = Client(PortKind::kRest);
  // Shortens the client's read timeout to 0.3 s so the held request fails quickly instead of after
  // five seconds.
  cli->set_read_timeout(0, 300000);
  EXPECT_FALSE(cli->Get("/pools"));  // never answered while held
  state_->faults.hang = false;
  // Once the switch is cleared, a new request is answered.
  EXPECT_EQ(Client(PortKind::kRest)->Get("/pools")->status, 200);
}

TEST_F(RestServerTest, RequestsAreLogged) {
  // Clearing first makes log[0] the bucket read of this test.
  cluster_->ClearRequestLog();
  Client(PortKind::kRest)->Get("/pools/default/buckets/b");
  Client(PortKind::kRest, "admin", "bad")->Get("/pools/default");
  auto log = cluster_->RequestLog();
  // (cpp-httplib's client repeats a refused request once, so the refusal may show twice.)
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].service, "rest");
  // An entry holds "METHOD path", the bucket taken from the path, the status and the authenticated
  // user.
  EXPECT_EQ(log[0].op, "GET /pools/default/buckets/b");
  EXPECT_EQ(log[0].bucket, "b");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].user, "admin");
  EXPECT_EQ(log.back().op, "GET /pools/default");
  EXPECT_EQ(log.back().status, 401);
}

TEST(TlsMaterialTest, HttpsListenerServesACertificateForItsAddress) {
  std::string error;
  auto tls = TlsMaterial::Generate({"127.0.0.4"}, &error);
  ASSERT_TRUE(tls) << error;
  ClusterSpec spec;
  spec.nodes[0].host = "127.0.0.4";
  spec.users = {{"admin", "password", {}}};
  auto cluster = Cluster::Create(spec, &error);
  ASSERT_TRUE(cluster) << error;
  auto state = std::make_shared<RestState>();
  // Passing certificate and key files makes this listener serve HTTPS instead of plain HTTP.
  RestServer server(cluster, state, 0, RestService::kMgmt, tls->cert_file("127.0.0.4"),
                    tls->key_file("127.0.0.4"));
  ASSERT_TRUE(server.Start(0, &error)) << error;

  httplib::Client verified("https://127.0.0.4:" + std::to_string(server.port()));
  verified.set_ca_cert_path(tls->ca_file().c_str());
  verified.enable_server_certificate_verification(true);
  verified.set_basic_auth("admin", "password");
  auto r = verified.Get("/pools/default");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);

  // Without the CA the certificate is refused.
  httplib::Client unverified("https://127.0.0.4:" + std::to_string(server.port()));
  unverified.enable_server_certificate_verification(true);
  EXPECT_FALSE(unverified.Get("/pools/default"));
  // The directory is read before the material is destroyed; destroying TlsMaterial removes it from
  // disk.
  const std::string dir = tls->dir();
  tls.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace testcluster
