// Answers the cluster emulator never gives (empty host names, odd version lists, bodies
// that do not decode), served by a tiny in-test server.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "backup/norvelle/rest_client.h"
#include "nvlog/log_capture_for_test.h"
#include "testing/cluster/http_listener.h"
#include "testing/cluster/tls_material.h"

namespace backup::norvelle {
namespace {

using ::testcluster::HttpListener;

// Serves a fixed body per path (GET); paths not set answer 404.
class FixedAnswers : public ::testing::Test {
 protected:
  // A single handler serves every GET path through the ".*" pattern and looks up the exact request
  // path. Any path with no stored answer gets 404.
  void SetUp() override {
    listener_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    std::string error;
    ASSERT_TRUE(listener_.Start("127.0.0.1", 0, &error)) << error;
    // Port 0 lets the system pick a free port, which is then read back to build `host_`.
    host_ = "http://127.0.0.1:" + std::to_string(listener_.port());
  }
  void Answer(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[path] = body;
  }
  RestClient Client() { return RestClient(host_, "u", "p"); }

  HttpListener listener_{"", "", 2};
  std::string host_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

// The first node has an empty hostname and the second has none at all; both take the cluster
// address's host, 127.0.0.1. The IPv6 host "::1" is bracketed when it is put into a URL.
TEST_F(FixedAnswers, EmptyHostNamesTakeTheClusterAddressHost) {
  Answer("/pools/default/nodeServices",
         R"({"nodesExt":[{"hostname":"","services":{"kv":11210,"norvapi":8092}},)"
         R"({"services":{"fts":8094}},{"hostname":"::1","services":{"indexHttp":9102}}]})");
  RestClient client = Client();
  auto nodes = client.GetClusterNodes();
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].Hostname, "127.0.0.1");
  EXPECT_EQ((*nodes)[1].Hostname, "127.0.0.1");
  EXPECT_EQ(client.KvHost().value(), "norvelle://127.0.0.1:11210");
  EXPECT_EQ(client.ViewsHost().value(), "http://127.0.0.1:8092");
  EXPECT_EQ(client.FullTextHost().value(), "http://127.0.0.1:8094");
  EXPECT_EQ(client.IndexerHost().value(), "http://[::1]:9102");  // IPv6 bracketed
}

// Node "a" lists kvSSL as 0 and node "b" has no kvSSL, so kv counts as unavailable even though
// both list plain port 11210. FTS takes b's secure port, and views, which neither node lists, is
// reported as unavailable.
TEST(SecureLookUpTest, SecureClientNeverFallsBackToPlainPorts) {
  std::string error;
  auto tls = ::testcluster::TlsMaterial::Generate({"127.0.0.1"}, &error);
  ASSERT_TRUE(tls) << error;
  HttpListener listener(tls->cert_file("127.0.0.1"), tls->key_file("127.0.0.1"), 2);
  listener.server().Get(
      "/pools/default/nodeServices", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"nodesExt":[{"hostname":"a","services":{"kv":11210,"kvSSL":0}},)"
                        R"({"hostname":"b","services":{"kv":11210,"ftsSSL":18094}}]})",
                        "application/json");
      });
  ASSERT_TRUE(listener.Start("127.0.0.1", 0, &error)) << error;
  auto config = std::make_shared<utils::TlsClientConfig>();
  // Skipping verification lets the client accept the generated certificate.
  config->insecure_skip_verify = true;
  RestClient client("https://127.0.0.1:" + std::to_string(listener.port()), "u", "p", config);
  auto kv = client.KvHost();
  ASSERT_FALSE(kv.ok());
  const auto* missing = kv.error().As<ServiceNotAvailableError>();
  ASSERT_NE(missing, nullptr) << kv.error().Message();
  EXPECT_EQ(missing->service, "kv");
  EXPECT_EQ(client.FullTextHost().value(), "https://b:18094");
  EXPECT_EQ(client.ViewsHost().error().Message(),
            "Service `views` is not available on target cluster");
}

// Versions compare as dotted numbers, so "10.0.0" is above "5.0.0". Mixed is set only when a later
// node is lower than every node before it; the same two versions in ascending order give false.
TEST_F(FixedAnswers, VersionsCompareAsDottedNumbers) {
  struct Case {
    std::string nodes;
    std::string min;
    bool mixed;
  } cases[] = {
      {R"([{"version":"5.5.0-1234"},{"version":"4.6.3-5678"}])", "4.6.3", true},
      {R"([{"version":"4.6.3-5678"},{"version":"5.5.0-1234"}])", "4.6.3", false},
      {R"([{"version":"10.0.0-1"},{"version":"5.0.0-2"}])", "5.0.0", true},
      {R"([{"version":"5.0.0-2"},{"version":"10.0.0-1"}])", "5.0.0", false},
      {R"([{"version":"7.1.3"}])", "7.1.3", false},
  };
  for (const auto& c : cases) {
    Answer("/pools/default", R"({"nodes":)" + c.nodes + "}");
    auto v = Client().GetVersion();
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->MinVersion, c.min) << c.nodes;
    EXPECT_EQ(v->Mixed, c.mixed) << c.nodes;
    // All keeps one full version string per node.
    EXPECT_EQ(v->All.size(), c.nodes.find("},{") == std::string::npos ? 1u : 2u);
  }
  Answer("/pools/default", R"({"nodes":[{"version":"5.5.0-1234"},{"version":"4.6.3-5678"}]})");
  EXPECT_EQ(Client().GetVersion().value().All,
            (std::vector<std::string>{"5.5.0-1234", "4.6.3-5678"}));
}

// Bodies that do not decode come back as RestClientError, carrying the method and the redacted URL
// in the message.
TEST_F(FixedAnswers, AnswersThatDoNotDecode) {
  Answer("/pools/default", R"({"nodes":[]})");
  Answer("/pools/default/buckets", R"({"not":"a list"})");
  Answer("/pools/default/nodeServices", R"({"nodesExt":"nope"})");
  RestClient client = Client();
  auto version = client.GetVersion();
  ASSERT_FALSE(version.ok());
  EXPECT_NE(version.error().As<RestClientError>(), nullptr) << version.error().Message();
  auto buckets = client.GetBucketsSettings();
  ASSERT_FALSE(buckets.ok());
  ASSERT_NE(buckets.error().As<RestClientError>(), nullptr) << buckets.error().Message();
  EXPECT_EQ(buckets.error().Message().rfind(
                "Rest client error (GET " + host_ + "/pools/default/buckets): ", 0),
            0u)
      << buckets.error().Message();
  auto nodes = client.GetClusterNodes();
  ASSERT_FALSE(nodes.ok());
  EXPECT_NE(nodes.error().As<RestClientError>(), nullptr);

  // One bucket element that does not parse fails the whole list with its own error.
  Answer("/pools/default/buckets", R"([{"name":"a","autoCompactionSettings":false},{"name":7}])");
  buckets = client.GetBucketsSettings();
  ASSERT_FALSE(buckets.ok());
  EXPECT_EQ(buckets.error().As<RestClientError>(), nullptr) << buckets.error().Message();
}

TEST_F(FixedAnswers, DefinitionReads) {
  // Every service port points at this same listener, so the definition reads below are answered by
  // these fixed bodies.
  Answer("/pools/default/nodeServices",
         R"({"nodesExt":[{"hostname":"127.0.0.1","services":{"norvapi":)" +
             std::to_string(listener_.port()) + R"(,"fts":)" + std::to_string(listener_.port()) +
             R"(,"indexHttp":)" + std::to_string(listener_.port()) + "}}]}");
  Answer("/pools/default/buckets/b/ddocs", R"({"rows":[]})");
  // Only "a" is returned: "c" has sourceName "B" and "d" has sourceType "Norvelle", so both
  // comparisons are case-sensitive. Numbers keep their text as written, such as "1.50" and "1e2".
  Answer("/api/index",
         R"({"status":"ok","indexDefs":{"indexDefs":{)"
         R"("a":{"name":"a","sourceName":"b","sourceType":"norvelle","params":{"x":1.50}},)"
         R"("c":{"name":"c","sourceName":"B","sourceType":"norvelle"},)"
         R"("d":{"name":"d","sourceName":"b","sourceType":"Norvelle"}}}})");
  Answer("/getIndexMetadata", R"({"version":3,"code":"success","result":{"n":1e2}})");
  RestClient client = Client();
  auto views = client.GetViews("b");
  ASSERT_TRUE(views.ok()) << views.error().Message();
  EXPECT_TRUE(views->empty());
  auto fts = client.FullTextIndexes("b");
  ASSERT_TRUE(fts.ok()) << fts.error().Message();
  ASSERT_EQ(fts->size(), 1u);
  EXPECT_EQ((*fts)[0].Name, "a");
  EXPECT_EQ((*fts)[0].Param.Find("x")->as_number().text, "1.50");
  auto gsi = client.GetGSI("b");
  ASSERT_TRUE(gsi.ok()) << gsi.error().Message();
  EXPECT_EQ((*gsi)->Version, 3u);
  EXPECT_EQ((*gsi)->Result.Find("n")->as_number().text, "1e2");

  // A "rows" object instead of a list fails as a RestClientError whose method is GET.
  Answer("/pools/default/buckets/b/ddocs", R"({"rows":{}})");
  views = client.GetViews("b");
  ASSERT_FALSE(views.ok());
  ASSERT_NE(views.error().As<RestClientError>(), nullptr);
  EXPECT_EQ(views.error().As<RestClientError>()->method, "GET");
}

}  // namespace
}  // namespace backup::norvelle
