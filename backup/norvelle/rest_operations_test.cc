/*
 * Runs the client's node, bucket, view, index-metadata and full-text calls against an emulated
 * two-node cluster, once over plain HTTP and once over TLS. The fixture starts the emulator from a
 * spec whose nodes differ in version and in which services they run. It builds clients with a
 * short readiness wait. The tests check both the returned values and the request log captured
 * around the calls, and use the emulator's fault knobs to force slow bucket readiness and
 * forbidden reads. A last test, outside the fixture, uses a one-node cluster that runs no views,
 * index or full-text service.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "backup/norvelle/emulator_for_test.h"
#include "backup/norvelle/rest_client.h"
#include "backup/value/json_forms.h"
#include "nvjson/encoder.h"
#include "nvjson/parser.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::norvelle {
namespace {

namespace tc = ::testcluster;

// Node 0 lacks an index service and node 1 a full-text service, so service lookups must pass over
// a node. The two versions differ, so GetVersion has something to compare.
tc::ClusterSpec TwoNodes() {
  tc::ClusterSpec spec;
  spec.nodes.resize(2);
  spec.nodes[0].host = "127.0.0.1";
  spec.nodes[0].version = "7.1.3-1234";
  spec.nodes[0].index = false;  // the second node is the first with an index service
  spec.nodes[1].host = "127.0.0.2";
  spec.nodes[1].version = "10.0.0-99";
  spec.nodes[1].fts = false;
  tc::BucketSpec b;
  b.name = "beer";
  b.num_partitions = 16;
  b.password = "bpw";
  // These values come back in BucketsAndVersion: RAM quota 256, full eviction, 3 threads.
  b.settings = {{"ramQuotaMB", 256},
                {"evictionPolicy", "fullEviction"},
                {"threadsNumber", 3},
                {"conflictResolutionType", "seqno"}};
  spec.buckets.push_back(b);
  spec.users = {{"admin", "password", {}}, {"limited", "pw", {"other"}}};
  return spec;
}

// A parse failure is reported against the test but yields a null Value, so the test goes on to its
// own checks.
nvjson::Value Json(const std::string& text) {
  auto v = nvjson::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : nvjson::Value();
}

// Uses the same number-text option as the client, so a 20-digit number compares as written.
std::string Text(const nvjson::Value& v) {
  nvjson::EncodeOptions options;
  options.keep_number_text = true;
  return nvjson::Encode(v, options).value();
}

class RestOperationsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string error;
    // GetParam() selects TLS: when true, the emulator starts with TLS and Client passes its
    // Roots() to the client.
    em_ = Emulator::Start(TwoNodes(), GetParam(), &error);
    ASSERT_TRUE(em_) << error;
    client_ = Client("admin", "password");
  }

  std::unique_ptr<RestClient> Client(const std::string& user, const std::string& password) {
    auto c = std::make_unique<RestClient>(em_->RestUrl(0, GetParam()), user, password,
                                          GetParam() ? em_->Roots() : nullptr);
    // The first argument bounds the whole wait, as the "not ready after 100ms" message in
    // ABucketThatNeverGetsHealthyEndsTheWait shows.
    c->SetReadinessWait(std::chrono::seconds(5), std::chrono::milliseconds(10));
    return c;
  }

  tc::NodeSpec Node(int i) { return em_->cluster().Node(i); }
  // The expected service URL for the current run: https with the TLS port, or http with the plain
  // one.
  std::string Url(const std::string& host, uint16_t plain, uint16_t secure) {
    return std::string(GetParam() ? "https://" : "http://") + host + ":" +
           std::to_string(GetParam() ? secure : plain);
  }

  std::unique_ptr<Emulator> em_;
  std::unique_ptr<RestClient> client_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RestOperationsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(RestOperationsTest, NodesAndServiceLookUps) {
  auto nodes = client_->GetClusterNodes();
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].Hostname, "127.0.0.1");
  // Management is filled from the answer's "mgmt" key.
  EXPECT_EQ((*nodes)[0].Services.Management, Node(0).rest_port);
  EXPECT_EQ((*nodes)[1].Services.SecondaryIndex, Node(1).index_port);

  auto kv = client_->KvHost();
  ASSERT_TRUE(kv.ok()) << kv.error().Message();
  // The key-value URL uses its own scheme and is compared with literal ports rather than ones read
  // from Node(0).
  EXPECT_EQ(*kv, GetParam() ? "norvelles://127.0.0.1:11207" : "norvelle://127.0.0.1:11210");
  EXPECT_EQ(client_->ViewsHost().value(),
            Url("127.0.0.1", Node(0).views_port, Node(0).views_tls_port));
  // The first node runs no index service: the second one's is taken.
  EXPECT_EQ(client_->IndexerHost().value(),
            Url("127.0.0.2", Node(1).index_port, Node(1).index_tls_port));
  EXPECT_EQ(client_->FullTextHost().value(),
            Url("127.0.0.1", Node(0).fts_port, Node(0).fts_tls_port));
}

TEST_P(RestOperationsTest, BucketsAndVersion) {
  auto all = client_->GetBucketsSettings();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "beer");
  EXPECT_EQ((*all)[0].BucketType, "durabin");
  EXPECT_EQ((*all)[0].RAMQuota, 256);
  EXPECT_EQ((*all)[0].EvictionPolicy, "fullEviction");

  auto one = client_->GetBucketSettings("beer");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->ThreadsNumber, 3);
  // Bucket names match case-sensitively, so "Beer" is reported as missing with the
  // BucketNotFoundError message.
  auto missing = client_->GetBucketSettings("Beer");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().As<BucketNotFoundError>(), nullptr);
  EXPECT_EQ(missing.error().Message(), "Bucket Beer doesn't exist");

  // 7.1.3 then 10.0.0: compared as dotted numbers, 7.1.3 is the lower and nothing is mixed.
  auto version = client_->GetVersion();
  ASSERT_TRUE(version.ok()) << version.error().Message();
  EXPECT_EQ(version->MinVersion, "7.1.3");
  EXPECT_FALSE(version->Mixed);
  // All keeps each full version string, build suffix included, in node order.
  EXPECT_EQ(version->All, (std::vector<std::string>{"7.1.3-1234", "10.0.0-99"}));
}

TEST_P(RestOperationsTest, CreateAndEditWaitForReadiness) {
  // With warmup_reads at 2 the emulator holds the new bucket back, and the count below expects 3
  // readiness GETs for "nb".
  em_->rest().faults.warmup_reads = 2;
  value::BucketSettings s;
  s.Name = "new bucket";  // a blank is refused by the cluster, but must reach it encoded
  s.BucketType = "durabin";
  s.RAMQuota = 100;
  s.ThreadsNumber = 3;
  s.EvictionPolicy = "valueOnly";
  utils::Error err = client_->CreateBucket(s.Name, s);
  ASSERT_TRUE(err);
  // The cluster's refusal comes back as an HttpError carrying the status code.
  ASSERT_NE(err.As<HttpError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<HttpError>()->code, 400);

  s.Name = "nb";
  nvlog::LogCapture log;
  ASSERT_FALSE(client_->CreateBucket("nb", s)) << "create";
  // The readiness reads went on until every node said "healthy".
  int reads = 0;
  // Counts only successful GETs of "nb" on node 0's REST address, so other requests in the log do
  // not add to the count.
  for (const auto& line : log.Lines()) {
    if (line.find("GET " + em_->RestUrl(0, GetParam()) + "/pools/default/buckets/nb 200") !=
        std::string::npos) {
      ++reads;
    }
  }
  EXPECT_EQ(reads, 3) << log.All();
  EXPECT_EQ(client_->GetBucketSettings("nb").value().RAMQuota, 100);

  s.RAMQuota = 200;
  // EditBucket, like CreateBucket, returns an empty Error on success.
  ASSERT_FALSE(client_->EditBucket("nb", s)) << "edit";
  EXPECT_EQ(client_->GetBucketSettings("nb").value().RAMQuota, 200);

  utils::Error gone = client_->EditBucket("nope", s);
  ASSERT_TRUE(gone);
  ASSERT_NE(gone.As<HttpError>(), nullptr);
  // Editing a bucket that does not exist gives the server's 404 as an HttpError.
  EXPECT_EQ(gone.As<HttpError>()->code, 404);
}

TEST_P(RestOperationsTest, ABucketThatNeverGetsHealthyEndsTheWait) {
  // A count no run reaches, so only the 100ms bound set next can end the wait.
  em_->rest().faults.warmup_reads = 1000000;
  client_->SetReadinessWait(std::chrono::milliseconds(100), std::chrono::milliseconds(10));
  value::BucketSettings s;
  s.Name = "slow";
  s.BucketType = "durabin";
  s.RAMQuota = 100;
  s.ThreadsNumber = 3;
  s.EvictionPolicy = "valueOnly";
  utils::Error err = client_->CreateBucket("slow", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Bucket `slow` was not ready after 100ms");
}

TEST_P(RestOperationsTest, ViewsRoundTripKeepEveryDigit) {
  value::DDoc ddoc;
  ddoc.Id = "_design/dd";
  ddoc.Views =
      Json(R"({"views":{"v":{"map":"function (doc, meta) {}","n":12345678901234567890}}})");
  ASSERT_FALSE(client_->PutViews("beer", {ddoc}));

  auto views = client_->GetViews("beer");
  ASSERT_TRUE(views.ok()) << views.error().Message();
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].Id, "_design/dd");
  // The revision is assigned on the server side and only checked to be present.
  EXPECT_FALSE((*views)[0].Rev.empty());
  EXPECT_EQ(Text((*views)[0].Views),
            R"({"views":{"v":{"map":"function (doc, meta) {}","n":12345678901234567890}}})");

  auto none = client_->GetViews("other");  // no design documents: the emulator answers 404
  EXPECT_FALSE(none.ok());

  // Only "_design/<name>" ids are accepted; nothing is sent for another id.
  value::DDoc bad;
  // Lacks the _design/ prefix, so PutViews refuses it itself with a RestClientError instead of
  // sending it.
  bad.Id = "../../pools";
  utils::Error err = client_->PutViews("beer", {bad});
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<RestClientError>(), nullptr) << err.Message();

  // An empty list still looks the service up, then does nothing.
  EXPECT_FALSE(client_->PutViews("beer", {}));
  // A missing bucket: the views service's 404.
  err = client_->PutViews("missing", {ddoc});
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<HttpError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<HttpError>()->code, 404);
}

TEST_P(RestOperationsTest, IndexMetadataRoundTrip) {
  auto defs = std::make_shared<value::GSIIndexes>();
  // Nothing to restore: metadata without "definitions" sends nothing.
  defs->Result = Json(R"({"metadata":[{"indexerId":"x"},1]})");
  nvlog::LogCapture log;
  ASSERT_FALSE(client_->PostGSI(defs, "beer"));
  // No restoreIndexMetadata request appears in the log, so nothing was sent.
  EXPECT_EQ(log.All().find("restoreIndexMetadata"), std::string::npos) << log.All();
  // A null pointer also succeeds without a request.
  EXPECT_FALSE(client_->PostGSI(nullptr, "beer"));

  defs->Result =
      Json(R"({"metadata":[{"definitions":[{"name":"by_abv","secExprs":["abv"],"bucket":"x"}]}]})");
  ASSERT_FALSE(client_->PostGSI(defs, "beer"));
  // The log shows the request with the bucket in the query and a 200 answer.
  EXPECT_NE(log.All().find("restoreIndexMetadata?bucket=beer 200"), std::string::npos) << log.All();

  auto read = client_->GetGSI("beer");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_TRUE(*read);
  // GetGSI decodes the whole answer, status Code included, not just Result.
  EXPECT_EQ((*read)->Code, "success");
  const nvjson::Value* metadata = (*read)->Result.Find("metadata");
  ASSERT_TRUE(metadata && metadata->is_array());
  // The index posted above comes back by name in the metadata.
  EXPECT_NE(Text(*metadata).find("\"by_abv\""), std::string::npos) << Text(*metadata);

  // Empty definitions still count as something to restore, so the request is sent and the emulator
  // refuses the missing bucket with 400.
  defs->Result = Json(R"({"metadata":[{"definitions":[]}]})");
  utils::Error err = client_->PostGSI(defs, "missing");
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<HttpError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<HttpError>()->code, 400);
}

TEST_P(RestOperationsTest, FullTextRoundTripKeepsOnlyThisBucketsIndexes) {
  auto index = [](std::string name, std::string source, std::string type) {
    value::FullTextIndex i;
    i.Name = std::move(name);
    i.Type = "fulltext-index";
    i.SourceName = std::move(source);
    i.SourceType = std::move(type);
    i.Param = Json(R"({"mapping":{"n":12345678901234567890}})");
    return i;
  };
  tc::BucketSpec other;
  other.name = "other";
  other.num_partitions = 16;
  // An empty string from CreateBucket means the bucket was created.
  ASSERT_EQ(em_->cluster().CreateBucket(other), "");
  ASSERT_FALSE(client_->PostFullTextIndexes(
      {index("fx", "beer", "norvelle"), index("fy", "other", "norvelle")}));
  // Put straight into the emulator on the same bucket but with source type "files", so
  // FullTextIndexes must drop it.
  em_->rest().PutFullTextIndex("fz", R"({"name":"fz","sourceName":"beer","sourceType":"files"})");

  auto read = client_->FullTextIndexes("beer");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // Only fx remains: fy belongs to "other" and fz has another source type.
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].Name, "fx");
  // The mapping's large number keeps its text through Marshal and back.
  EXPECT_EQ(Text((*read)[0].Param), R"({"mapping":{"n":12345678901234567890}})");
  EXPECT_TRUE(client_->PostFullTextIndexes({}).ok());

  utils::Error err = client_->PostFullTextIndexes({index("fw", "missing", "norvelle")});
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<HttpError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<HttpError>()->code, 400);
  // The message begins with a phrase that names the method of the refused request.
  EXPECT_NE(err.Message().find("Bad request executing PUT "), std::string::npos);
}

TEST_P(RestOperationsTest, RefusedCredentialsAndRights) {
  auto bad = Client("admin", "wrong");
  auto r = bad->GetBucketsSettings();
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<HttpError>(), nullptr);
  EXPECT_EQ(r.error().As<HttpError>()->code, 401);
  // The refused password must not appear anywhere in the error message.
  EXPECT_EQ(r.error().Message().find("wrong"), std::string::npos);

  // With forbid_buckets set, the emulator answers bucket reads with 403.
  em_->rest().faults.forbid_buckets = true;
  auto forbidden = client_->ExecuteGet(em_->RestUrl(0, GetParam()) + "/pools/default/buckets/beer");
  ASSERT_FALSE(forbidden.ok());
  ASSERT_NE(forbidden.error().As<HttpError>(), nullptr);
  EXPECT_EQ(forbidden.error().As<HttpError>()->code, 403);
  // rfind with position 0 checks that the message starts with "Forbidden".
  EXPECT_EQ(forbidden.error().Message().rfind("Forbidden", 0), 0u) << forbidden.error().Message();
}

// Services that no node runs: the export's reads give nothing, the writes fail.
TEST(RestOperationsNoServicesTest, MissingServices) {
  tc::ClusterSpec spec;
  spec.nodes[0].host = "127.0.0.1";
  spec.nodes[0].views = spec.nodes[0].index = spec.nodes[0].fts = false;
  spec.users = {{"admin", "password", {}}};
  std::string error;
  auto em = Emulator::Start(spec, false, &error);
  ASSERT_TRUE(em) << error;
  // Built without TLS roots, matching the plain emulator started just above.
  RestClient client(em->RestUrl(), "admin", "password");

  auto views = client.GetViews("b");
  ASSERT_TRUE(views.ok()) << views.error().Message();
  // Each read turns the missing service into an empty result: no design documents, a null GSI
  // pointer and no full-text indexes.
  EXPECT_TRUE(views->empty());
  auto gsi = client.GetGSI("b");
  ASSERT_TRUE(gsi.ok()) << gsi.error().Message();
  EXPECT_FALSE(*gsi);
  auto fts = client.FullTextIndexes("b");
  ASSERT_TRUE(fts.ok()) << fts.error().Message();
  EXPECT_TRUE(fts->empty());

  // Fails even with nothing to write, because PutViews looks the service up before its loop.
  utils::Error err = client.PutViews("b", {});
  EXPECT_EQ(err.Message(), "Service `views` is not available on target cluster");
  auto defs = std::make_shared<value::GSIIndexes>();
  defs->Result = Json(R"({"metadata":[{"definitions":[]}]})");
  // The indexer lookup comes before the definitions check, so this fails with the service error.
  EXPECT_EQ(client.PostGSI(defs, "b").Message(),
            "Service `indexer` is not available on target cluster");
  // A one-element list gets past the empty-list check to the lookup, which fails.
  EXPECT_EQ(client.PostFullTextIndexes({value::FullTextIndex{}}).Message(),
            "Service `full text` is not available on target cluster");
}

}  // namespace
}  // namespace backup::norvelle
