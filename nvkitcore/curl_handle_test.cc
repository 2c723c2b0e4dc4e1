/*
 * Runs real transfers through CurlHandle against local test servers and checks how each one ends.
 * Fetch builds a handle from the given rules, collects the body and records the code, the CurlEnd,
 * its description and the HTTP status. Each case checks one rule: a time bound, the body cap,
 * environment proxies being ignored, or how redirects and credentials are handled.
 */
#include "nvkitcore/curl_handle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nvkitcore/hostile_http_server_for_test.h"

namespace nvkitcore {
namespace {

using testing::FullListenQueue;
using testing::HostileHttpServer;

struct Fetched {
  CURLcode rc = CURLE_OK;
  CurlEnd end = CurlEnd::kDone;
  std::string described;
  long status = 0;
  std::string body;
};

// By default the body is capped at 1 << 20 = 1048576 bytes.
Fetched Fetch(const std::string& url, CurlRules rules, size_t max_body = 1 << 20) {
  Fetched out;
  CurlHandle handle(std::move(rules));
  EXPECT_TRUE(handle.ok());
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  handle.CollectBody(&out.body, max_body);
  out.rc = handle.Perform();
  out.end = handle.End(out.rc);
  out.described = handle.Describe(out.rc);
  // The status is read even after a failed transfer; a response refused for its size still has the
  // status of its headers.
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

// Each bound ends its transfer and says which it was.
TEST(CurlHandleTest, BoundsEndTheTransferAndSayWhich) {
  {
    HostileHttpServer silent(HostileHttpServer::Mode::kSilent);
    CurlRules rules;
    rules.stall_timeout = std::chrono::seconds(1);
    // Only the stall bound is set, and the server is expected to send nothing, so libcurl ends the
    // transfer after 1 s of silence.
    Fetched f = Fetch(silent.Url() + "/x", rules);
    EXPECT_EQ(f.end, CurlEnd::kStalled);
    EXPECT_EQ(f.described, "no data received for 1s");
  }
  {
    HostileHttpServer silent(HostileHttpServer::Mode::kSilent);
    CurlRules rules;
    rules.total_timeout = std::chrono::milliseconds(300);
    // With only a total bound set and no stall bound, End reports the timeout as the total,
    // whatever the elapsed time.
    Fetched f = Fetch(silent.Url(), rules);
    EXPECT_EQ(f.end, CurlEnd::kTotalTimeout);
    EXPECT_EQ(f.described, "no complete answer within 300ms");
  }
  {
    HostileHttpServer endless(HostileHttpServer::Mode::kEndless);
    Fetched f = Fetch(endless.Url(), CurlRules{}, 100000);
    EXPECT_EQ(f.end, CurlEnd::kBodyTooLarge);
    EXPECT_EQ(f.described, "answer larger than 100000 bytes");
    // The headers arrived before the body passed the cap, so the status is 200 and the body stays
    // within 100000 bytes.
    EXPECT_EQ(f.status, 200);
    EXPECT_LE(f.body.size(), 100000u);
  }
  {
    // Expected to leave a connection attempt hanging, so only connect_timeout ends it.
    FullListenQueue full;
    CurlRules rules;
    rules.connect_timeout = std::chrono::milliseconds(300);
    Fetched f = Fetch(full.Url(), rules);
    EXPECT_EQ(f.end, CurlEnd::kConnectTimeout) << f.described;
    EXPECT_EQ(f.described, "no connection within 300ms");
  }
}

// Proxies named by the environment are ignored: the request goes straight to the server.
TEST(CurlHandleTest, EnvironmentProxiesAreIgnored) {
  HostileHttpServer server(HostileHttpServer::Mode::kFixed,
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The variables are set before this call and removed after it, so later tests see the normal
  // environment.
  Fetched f = Fetch(server.Url() + "/direct", CurlRules{});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(f.end, CurlEnd::kDone) << f.described;
  EXPECT_EQ(f.body, "ok");
}

// Redirects are followed only when the rules say so, to HTTP(S) only, and the
// credentials never go on to another host.
TEST(CurlHandleTest, RedirectsAndCredentials) {
  HostileHttpServer target(HostileHttpServer::Mode::kFixed,
                           "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere");
  // "localhost" is another host name than "127.0.0.1" for the credentials' purposes.
  const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/t";
  {
    HostileHttpServer redirect(HostileHttpServer::Mode::kRedirect, elsewhere);
    CurlRules rules;
    rules.follow_redirects = true;
    rules.basic_auth = true;
    rules.username = "user";
    rules.password = "secret";
    // The first request carries the credentials; the redirect goes to "localhost", which libcurl
    // treats as another host.
    Fetched f = Fetch(redirect.Url() + "/r", rules);
    EXPECT_EQ(f.end, CurlEnd::kDone) << f.described;
    EXPECT_EQ(f.body, "here");
    ASSERT_EQ(redirect.Requests().size(), 1u);
    EXPECT_NE(redirect.Requests()[0].find("Authorization: Basic"), std::string::npos);
    ASSERT_EQ(target.Requests().size(), 1u);
    EXPECT_EQ(target.Requests()[0].find("Authorization"), std::string::npos);
  }
  {
    HostileHttpServer redirect(HostileHttpServer::Mode::kRedirect, elsewhere);
    // Without follow_redirects the 302 itself is the answer, so the transfer counts as done.
    Fetched f = Fetch(redirect.Url(), CurlRules{});
    EXPECT_EQ(f.end, CurlEnd::kDone);
    EXPECT_EQ(f.status, 302);
  }
  {
    // ftp is not among the allowed redirect protocols, so libcurl refuses the hop with
    // CURLE_UNSUPPORTED_PROTOCOL, which End sorts into kFailed.
    HostileHttpServer redirect(HostileHttpServer::Mode::kRedirect, "ftp://127.0.0.1/x");
    CurlRules rules;
    rules.follow_redirects = true;
    Fetched f = Fetch(redirect.Url(), rules);
    EXPECT_EQ(f.end, CurlEnd::kFailed);
    EXPECT_EQ(f.rc, CURLE_UNSUPPORTED_PROTOCOL);
  }
}

}  // namespace
}  // namespace nvkitcore
