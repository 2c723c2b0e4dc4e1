#include "backup/norvelle/rest_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"
#include "testing/cluster/http_listener.h"
#include "testing/cluster/tls_material.h"

namespace backup::norvelle {
namespace {

using ::testcluster::BasicAuthOf;
using ::testcluster::HttpListener;
using ::testcluster::TlsMaterial;

using utils::ReadAll;

// A one-shot TCP server that writes a fixed answer to its first connection and closes it.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 4);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!recv(c, buf, sizeof(buf), 0);
      (void)!send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A plain listener on 127.0.0.1 with one route per status under test.
class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = listener_.server();
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    s.Get("/forbidden-json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"Message":"Forbidden","permissions":["a","b"]})", "application/json");
    });
    s.Get("/forbidden-none", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"message":"Forbidden","permissions":[]})", "application/json");
    });
    s.Get("/forbidden-text", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("no json here", "text/plain");
    });
    s.Get("/auth", [this](const httplib::Request& req, httplib::Response& res) {
      auto auth = BasicAuthOf(req);
      res.set_content(auth ? auth->first + ":" + auth->second : "none", "text/plain");
      ++auth_calls_;
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 202;
      res.set_content(req.method + "|" + req.body, "text/plain");
    });
    s.Get("/redirect",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/auth"); });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    std::string error;
    ASSERT_TRUE(listener_.Start("127.0.0.1", 0, &error)) << error;
    base_ = "http://127.0.0.1:" + std::to_string(listener_.port());
  }

  RestClient Client(const std::string& password = "s3cret") {
    return RestClient(base_, "admin", password);
  }

  HttpListener listener_{"", "", 4};
  std::string base_;
  std::atomic<int> auth_calls_{0};
};

TEST_F(RestClientTest, SuccessSendsBasicAuthAndLogsTheAnswer) {
  nvlog::LogCapture log;
  auto r = Client().ExecuteGet(base_ + "/auth");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "admin:s3cret");
  EXPECT_EQ(log.All(), "(Rest) GET " + base_ + "/auth 200\n");
}

TEST_F(RestClientTest, RequestsWithBodies) {
  RestRequest post{"POST", base_ + "/echo", "a=1&b=2", "application/x-www-form-urlencoded"};
  auto r = Client().ExecuteRequest(post);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "application/x-www-form-urlencoded|a=1&b=2");
  RestRequest put{"PUT", base_ + "/echo", "{}", "application/json"};
  r = Client().ExecuteRequest(put);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "PUT|{}");
}

TEST_F(RestClientTest, RefusedStatuses) {
  struct Case {
    std::string path;
    int code;
    std::string text;
  } cases[] = {
      {"/status/400", 400, "Bad request executing GET " + base_ + "/status/400 due to body of 400"},
      {"/status/401", 401,
       "Authentication error executing \"GET " + base_ +
           "/status/401\" check username and password"},
      {"/forbidden-json", 403, "Forbidden: a, b"},
      {"/forbidden-none", 403, "Forbidden: "},
      {"/forbidden-text", 403, ""},
      {"/status/404", 404, "Recieved error 404 while executing \"GET " + base_ + "/status/404\""},
      {"/status/500", 500,
       "Internal server error while executing \"GET " + base_ +
           "/status/500\" check the server logs for more details"},
      {"/status/503", 503, "Recieved error 503 while executing \"GET " + base_ + "/status/503\""},
      {"/status/204", 204, "Recieved error 204 while executing \"GET " + base_ + "/status/204\""},
      {"/status/304", 304, "Recieved error 304 while executing \"GET " + base_ + "/status/304\""},
  };
  for (const auto& c : cases) {
    nvlog::LogCapture log;
    auto r = Client().ExecuteGet(base_ + c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    const HttpError* http = r.error().As<HttpError>();
    ASSERT_NE(http, nullptr) << c.path << ": " << r.error().Message();
    EXPECT_EQ(http->code, c.code);
    EXPECT_EQ(http->method, "GET");
    EXPECT_EQ(http->resource, base_ + c.path);
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(log.All(), "(Rest) GET " + base_ + c.path + " " + std::to_string(c.code) + "\n");
  }
}

TEST_F(RestClientTest, BadRequestWhoseBodyBreaksOff) {
  RawServer raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\n\r\nshort");
  auto r = Client().ExecuteGet(raw.Url() + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Bad request executing GET " + raw.Url() + "/x due to <no body>");
}

TEST_F(RestClientTest, SuccessWhoseBodyBreaksOffIsAClientError) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\"");
  auto r = Client().ExecuteGet(raw.Url() + "/x");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<RestClientError>(), nullptr) << r.error().Message();
}

TEST_F(RestClientTest, NoAnswerIsTheTransportErrorAndNotLogged) {
  // A port that was just free: nothing listens there.
  int port;
  {
    HttpListener probe("", "", 1);
    std::string error;
    ASSERT_TRUE(probe.Start("127.0.0.1", 0, &error)) << error;
    port = probe.port();
  }
  nvlog::LogCapture log;
  auto r = Client().ExecuteGet("http://127.0.0.1:" + std::to_string(port) + "/pools");
  ASSERT_FALSE(r.ok());
  const TransportError* t = r.error().As<TransportError>();
  ASSERT_NE(t, nullptr) << r.error().Message();
  EXPECT_NE(r.error().Message().find("127.0.0.1"), std::string::npos) << r.error().Message();
  EXPECT_EQ(log.All(), "");
}

TEST_F(RestClientTest, MalformedUrlIsAClientError) {
  auto r = Client().ExecuteGet("http://[::1");
  ASSERT_FALSE(r.ok());
  const RestClientError* e = r.error().As<RestClientError>();
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->method, "GET");
  EXPECT_EQ(r.error().Message().rfind("Rest client error (GET http://[::1): ", 0), 0u)
      << r.error().Message();
}

TEST_F(RestClientTest, OnlyHttpAndHttpsAreSpoken) {
  auto r = Client().ExecuteGet("file:///etc/passwd");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().As<TransportError>(), nullptr) << r.error().Message();
}

TEST_F(RestClientTest, RedirectsAreFollowedOnTheSameHostWithCredentials) {
  nvlog::LogCapture log;
  auto r = Client().ExecuteGet(base_ + "/redirect");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "admin:s3cret");
  EXPECT_EQ(log.All(), "(Rest) GET " + base_ + "/redirect 200\n");
}

TEST_F(RestClientTest, RedirectLoopEndsWithoutAnAnswer) {
  nvlog::LogCapture log;
  auto r = Client().ExecuteGet(base_ + "/loop");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().As<TransportError>(), nullptr) << r.error().Message();
  EXPECT_EQ(log.All(), "");
}

TEST_F(RestClientTest, CredentialsNeverFollowARedirectToAnotherHost) {
  HttpListener other("", "", 2);
  std::string seen;
  other.server().Get("/auth", [&](const httplib::Request& req, httplib::Response& res) {
    auto auth = BasicAuthOf(req);
    seen = auth ? auth->first + ":" + auth->second : "none";
    res.set_content("ok", "text/plain");
  });
  std::string error;
  ASSERT_TRUE(other.Start("127.0.0.2", 0, &error)) << error;
  const std::string target = "http://127.0.0.2:" + std::to_string(other.port()) + "/auth";
  listener_.server().Get("/away", [target](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target);
  });
  auto r = Client().ExecuteGet(base_ + "/away");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(seen, "none");
}

TEST_F(RestClientTest, PasswordsStayOutOfLogsAndErrors) {
  nvlog::LogCapture log;
  const std::string url =
      "http://admin:topsecret@127.0.0.1:" + std::to_string(listener_.port()) + "/status/400";
  auto r = Client("topsecret").ExecuteGet(url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().find("topsecret"), std::string::npos) << r.error().Message();
  EXPECT_EQ(log.All().find("topsecret"), std::string::npos) << log.All();
}

// HTTPS: the CA given is the only trust root; without one an unknown authority gets the hint.
class RestClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    tls_ = TlsMaterial::Generate({"127.0.0.1"}, &error);
    ASSERT_TRUE(tls_) << error;
    other_ca_ = TlsMaterial::Generate({"127.0.0.1"}, &error);
    ASSERT_TRUE(other_ca_) << error;
    listener_ = std::make_unique<HttpListener>(tls_->cert_file("127.0.0.1"),
                                               tls_->key_file("127.0.0.1"), 2);
    listener_->server().Get("/pools", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(listener_->Start("127.0.0.1", 0, &error)) << error;
    url_ = "https://127.0.0.1:" + std::to_string(listener_->port()) + "/pools";
  }

  RestClient Client(std::shared_ptr<utils::TlsClientConfig> tls) {
    return RestClient("https://127.0.0.1:" + std::to_string(listener_->port()), "u", "p",
                      std::move(tls));
  }
  static std::shared_ptr<utils::TlsClientConfig> Roots(const std::string& ca_file) {
    auto tls = std::make_shared<utils::TlsClientConfig>();
    tls->root_cas_pem = ReadAll(ca_file);
    tls->root_ca_count = 1;
    return tls;
  }

  std::unique_ptr<TlsMaterial> tls_;
  std::unique_ptr<TlsMaterial> other_ca_;
  std::unique_ptr<HttpListener> listener_;
  std::string url_;
};

constexpr char kHint[] =
    "\n\nIf you are using self-signed certificates you can re-run this command with\n"
    "the --no-ssl-verify flag. Note however that disabling ssl verification\n"
    "means that nvbackupmgr will be vulnerable to man-in-the-middle attacks.\n"
    "\n"
    "For the most secure access to Norvelle make sure that you have X.509\n"
    "certificates set up in your cluster and use the --cacert flag to specify\n"
    "your client certificate.";

TEST_F(RestClientTlsTest, TheGivenCaIsTrusted) {
  auto client = Client(Roots(tls_->ca_file()));
  EXPECT_TRUE(client.secure());
  auto r = client.ExecuteGet(url_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "{}");
}

TEST_F(RestClientTlsTest, ACaThatDidNotSignTheServerIsAnUnknownAuthority) {
  nvlog::LogCapture log;
  auto r = Client(Roots(other_ca_->ca_file())).ExecuteGet(url_);
  ASSERT_FALSE(r.ok());
  const UnknownAuthorityError* e = r.error().As<UnknownAuthorityError>();
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(r.error().Message(), e->err.Message() + kHint);
  EXPECT_FALSE(e->err.Message().empty());
  EXPECT_EQ(log.All(), "");
}

TEST_F(RestClientTlsTest, SystemRootsDoNotKnowTheTestCa) {
  auto r = Client(nullptr).ExecuteGet(url_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().As<UnknownAuthorityError>(), nullptr) << r.error().Message();
}

TEST_F(RestClientTlsTest, SkippingVerificationAcceptsAnyCertificate) {
  auto tls = std::make_shared<utils::TlsClientConfig>();
  tls->insecure_skip_verify = true;
  auto r = Client(tls).ExecuteGet(url_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
}

TEST_F(RestClientTlsTest, HostNameMismatchIsTheCertificateErrorItself) {
  // The certificate names 127.0.0.1 and localhost, not this host name.
  auto tls = Roots(tls_->ca_file());
  RestClient client("https://127.0.0.1:1", "u", "p", tls);
  std::string error;
  HttpListener v6(tls_->cert_file("127.0.0.1"), tls_->key_file("127.0.0.1"), 1);
  v6.server().Get("/pools", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(v6.Start("127.0.0.3", 0, &error)) << error;
  auto r = client.ExecuteGet("https://127.0.0.3:" + std::to_string(v6.port()) + "/pools");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<UnknownAuthorityError>(), nullptr) << r.error().Message();
  EXPECT_NE(r.error().As<TransportError>(), nullptr) << r.error().Message();
}

TEST(RestClientSecureTest, SchemeDecidesWithoutRegardToCase) {
  EXPECT_TRUE(RestClient("HTTPS://h:18091", "u", "p").secure());
  EXPECT_FALSE(RestClient("http://h:8091", "u", "p").secure());
}

}  // namespace
}  // namespace backup::norvelle
