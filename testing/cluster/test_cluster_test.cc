/*
 * Starts whole emulated clusters from JSON and checks them from outside. The tests cover
 * advertised ports, configuration over verified HTTPS, preloaded buckets, definitions and
 * documents, KV answers plain and over TLS, and that every listener closes on destruction.
 * Connect, KvNoop and FreePort are raw-socket helpers. Further tests reuse fixed ports on two
 * addresses and match refused configurations by a fragment of their error.
 */
#include "testing/cluster/test_cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testcluster {
namespace {

using json = nlohmann::json;

// Returns a connected IPv4 socket, or -1 when the connection fails, which the shutdown check
// relies on. The five-second receive timeout keeps a silent server from hanging recv.
int Connect(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends a KV NOOP (plain, or over TLS verified against `ca` for the IP `host`) and returns the
// magic and opcode of the answer's header, or -1.
int KvNoop(const std::string& host, int port, const std::string& ca) {
  int fd = Connect(host, port);
  if (fd < 0) return -1;
  // A 24-byte request header with only its first two bytes set and the rest zero.
  const unsigned char noop[24] = {0x80, 0x0a};
  unsigned char answer[24] = {};
  int result = -1;
  if (ca.empty()) {
    // MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE, and MSG_WAITALL waits for the whole
    // 24-byte header.
    if (send(fd, noop, sizeof noop, MSG_NOSIGNAL) == 24 &&
        recv(fd, answer, sizeof answer, MSG_WAITALL) == 24) {
      result = answer[0] << 8 | answer[1];
    }
  } else {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    // The certificate's IP address entry is checked against host, so the node certificate must
    // name that IP.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, noop, sizeof noop) == 24) {
      int got = 0;
      // SSL_read may return part of the header, so reading repeats until 24 bytes arrive or a read
      // fails.
      while (got < 24) {
        int n = SSL_read(ssl, answer + got, 24 - got);
        if (n <= 0) break;
        got += n;
      }
      if (got == 24) result = answer[0] << 8 | answer[1];
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  close(fd);
  return result;
}

// Two nodes on distinct loopback addresses with different versions. The second runs only kv and
// views, so its index and query ports must read 0. The bucket preloads three documents (one
// deleted), one design document and one full-text index.
json Config() {
  return json::parse(R"({
    "nodes": [
      {"host": "127.0.0.5", "version": "7.1.3-1234", "services": ["kv", "views", "index", "fts", "query"]},
      {"host": "127.0.0.6", "version": "4.6.3-5678", "services": ["kv", "views"]}
    ],
    "buckets": [
      {"name": "b", "type": "durabin", "partitions": 16, "password": "bpw",
       "settings": {"ramQuotaMB": 200, "flushEnabled": true},
       "documents": [
         {"key": "a", "value": {"x": 1}},
         {"key": "raw", "value_text": "not json", "flags": 7},
         {"key": "gone", "value_text": "", "state": "deleted"}
       ],
       "design_docs": {"_design/dd": {"views": {"v": {"map": "function(d){}"}}}},
       "fts_indexes": {"fx": {"params": {}}}
      }
    ],
    "users": [{"name": "admin", "password": "password"}],
    "faults": {"rest": {"warmup_reads": 0}}
  })");
}

TEST(TestClusterTest, TwoNodesWithTls) {
  std::string error;
  auto tc = TestCluster::StartFromJson(Config(), &error);
  ASSERT_TRUE(tc) << error;
  ASSERT_EQ(tc->NodeCount(), 2);
  // The config has no tls key, yet the test expects generated CA material.
  ASSERT_FALSE(tc->CaFile().empty());
  json ports = tc->PortsJson();
  ASSERT_EQ(ports["nodes"].size(), 2u);
  for (const char* key : {"rest", "rest_tls", "kv", "kv_tls", "views", "views_tls"}) {
    EXPECT_GT(ports["nodes"][0][key], 0) << key;
    EXPECT_GT(ports["nodes"][1][key], 0) << key;
  }
  EXPECT_GT(ports["nodes"][0]["query_tls"], 0);
  EXPECT_EQ(ports["nodes"][1]["query"], 0);
  EXPECT_EQ(ports["nodes"][1]["index"], 0);

  // HTTPS on the second node, verified against the generated CA for its IP address.
  httplib::Client https(tc->RestUrl(1, true));
  https.set_ca_cert_path(tc->CaFile().c_str());
  https.enable_server_certificate_verification(true);
  https.set_basic_auth("admin", "password");
  auto r = https.Get("/pools/default/nodeServices");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  json services = json::parse(r->body);
  ASSERT_EQ(services["nodesExt"].size(), 2u);
  // The served service map must carry the ports the listeners actually bound, as PortsJson reports
  // them.
  EXPECT_EQ(services["nodesExt"][1]["services"]["kvSSL"], ports["nodes"][1]["kv_tls"]);
  EXPECT_EQ(services["nodesExt"][0]["services"]["zqlSSL"], ports["nodes"][0]["query_tls"]);
  json pools = json::parse(https.Get("/pools/default")->body);
  EXPECT_EQ(pools["nodes"][1]["version"], "4.6.3-5678");

  json bucket = json::parse(https.Get("/pools/default/buckets/b")->body);
  // ramQuotaMB 200 is served in bytes: 200 × 1048576 = 209715200.
  EXPECT_EQ(bucket["quota"]["rawRAM"], 200LL * 1048576);
  EXPECT_EQ(bucket["saslPassword"], "bpw");
  EXPECT_EQ(bucket["vBucketServerMap"]["serverList"].size(), 2u);
  EXPECT_TRUE(bucket["controllers"].contains("flush"));

  // Preloaded definitions are served by their services.
  httplib::Client views("127.0.0.5", ports["nodes"][0]["views"].get<int>());
  views.set_basic_auth("admin", "password");
  EXPECT_EQ(json::parse(
                views.Get("/pools/default/buckets/b/ddocs")->body)["rows"][0]["doc"]["meta"]["id"],
            "_design/dd");
  httplib::Client fts("127.0.0.5", ports["nodes"][0]["fts"].get<int>());
  fts.set_basic_auth("admin", "password");
  json defs = json::parse(fts.Get("/api/index")->body);
  EXPECT_EQ(defs["indexDefs"]["indexDefs"]["fx"]["sourceName"], "b");

  // Preloaded documents, deletions included.
  auto docs = tc->cluster()->FindBucket("b")->Dump();
  // Dump includes the deleted document, giving three entries, while LiveCount counts only the two
  // live ones.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(tc->cluster()->FindBucket("b")->LiveCount(), 2u);
  auto raw = tc->cluster()->FindBucket("b")->Get("raw");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->flags, 7u);
  // The object value is stored as compact JSON text.
  EXPECT_EQ(tc->cluster()->FindBucket("b")->Get("a")->value, R"({"x":1})");

  // The KV service answers on both nodes, plain and over verified TLS.
  EXPECT_EQ(KvNoop("127.0.0.6", ports["nodes"][1]["kv"], ""), 0x810a);
  EXPECT_EQ(KvNoop("127.0.0.6", ports["nodes"][1]["kv_tls"], tc->CaFile()), 0x810a);
  EXPECT_EQ(KvNoop("127.0.0.5", ports["nodes"][0]["kv_tls"], tc->CaFile()), 0x810a);

  // Everything stops with the façade: nothing listens afterwards.
  const std::string ca_dir = tc->CaFile();
  // Destroying the cluster stops every server and, when TlsMaterial created its directory, removes
  // it with the CA file.
  tc.reset();
  for (int i = 0; i < 2; ++i) {
    const std::string host = ports["nodes"][i]["host"];
    for (const char* key : {"rest", "rest_tls", "kv", "kv_tls", "views"}) {
      // -1 means the connection failed, so no listener is left on that address and port.
      EXPECT_EQ(Connect(host, ports["nodes"][i][key]), -1) << host << " " << key;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(ca_dir));
}

// A port that is free on the given loopback address right now.
int FreePort(const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(TestClusterTest, NodesOnDistinctAddressesShareFixedPorts) {
  const int rest = FreePort("127.0.0.7");
  const int kv = FreePort("127.0.0.7");
  json config = {{"nodes",
                  {{{"host", "127.0.0.7"}, {"ports", {{"rest", rest}, {"kv", kv}}}},
                   {{"host", "127.0.0.8"}, {"ports", {{"rest", rest}, {"kv", kv}}}}}},
                 {"users", {{{"name", "admin"}, {"password", "password"}}}},
                 {"tls", false}};
  std::string error;
  auto tc = TestCluster::StartFromJson(config, &error);
  ASSERT_TRUE(tc) << error;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tc->Node(i).rest_port, rest);
    EXPECT_EQ(tc->Node(i).kv_port, kv);
    // With tls false, StartServers zeroes every TLS port in the model.
    EXPECT_EQ(tc->Node(i).rest_tls_port, 0);
    httplib::Client cli(tc->Node(i).host, rest);
    cli.set_basic_auth("admin", "password");
    auto r = cli.Get("/pools/default");
    ASSERT_TRUE(r);
    // Node i's listener must mark entry i of the nodes list as thisNode.
    EXPECT_EQ(json::parse(r->body)["nodes"][i]["thisNode"], true);
  }
  EXPECT_EQ(tc->KvUrl(1), "norvelle://127.0.0.8:" + std::to_string(kv));
  // A second cluster cannot take the same address and port.
  auto clash = TestCluster::StartFromJson(config, &error);
  EXPECT_FALSE(clash);
  EXPECT_NE(error.find(std::to_string(rest)), std::string::npos) << error;
}

TEST(TestClusterTest, RefusedConfigurations) {
  struct Case {
    std::string config;
    std::string error;
  } cases[] = {
      {R"([])", "not a JSON object"},
      {R"({"nodes": [{"host": "10.0.0.1"}]})", "127.0.0.x"},
      {R"({"nodes": [{"services": ["kv", "cache"]}]})", "unknown service cache"},
      {R"({"buckets": [{"name": "b", "type": "couch"}]})", "unknown type couch"},
      {R"({"buckets": [{"name": "b", "partitions": "many"}]})", "wrong type"},
      {R"({"buckets": [{"name": "b", "documents": [{"value": 1}]}]})", "needs a key"},
      {R"({"buckets": [{"name": "b", "documents": [{"key": "k", "value_base64": "%%%"}]}]})",
       "not base64"},
      {R"({"faults": {"tmpfail_fraction": "x"}})", "wrong type"},
  };
  // Each case must fail to start, and its error must contain the listed fragment.
  for (const auto& c : cases) {
    std::string error;
    auto tc = TestCluster::StartFromJson(json::parse(c.config), &error);
    EXPECT_FALSE(tc) << c.config;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.config << " -> " << error;
  }
}

}  // namespace
}  // namespace testcluster
