#include <gtest/gtest.h>

#include "backup/norvelle/rest_client.h"
#include "nvkitcore/hostile_http_server_for_test.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::norvelle {
namespace {

using nvkitcore::testing::HostileHttpServer;

// A server that never answers, one whose answer never ends and one that never
// takes the connection: each request ends within its bound with an error that
// names the request and says what happened; nothing is retried.
TEST(RestLimitsTest, EveryRequestIsBounded) {
  RestLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(300);
  limits.stall_timeout = std::chrono::seconds(1);
  limits.max_answer = 1 << 20;
  {
    HostileHttpServer silent(HostileHttpServer::Mode::kSilent);
    RestClient client(silent.Url(), "u", "p");
    client.SetLimits(limits);
    nvlog::LogCapture logs;
    auto r = client.ExecuteGet(silent.Url() + "/pools/default");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().As<RestClientError>(), nullptr);
    EXPECT_EQ(r.error().Message(), "Rest client error (GET " + silent.Url() +
                                       "/pools/default): no data received for 1s");
    EXPECT_FALSE(logs.Contains("(Rest)"));
  }
  {
    HostileHttpServer endless(HostileHttpServer::Mode::kEndless);
    RestClient client(endless.Url(), "u", "p");
    client.SetLimits(limits);
    nvlog::LogCapture logs;
    auto r = client.GetClusterNodes();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Rest client error (GET " + endless.Url() +
                                       "/pools/default/nodeServices): answer larger than "
                                       "1048576 bytes");
    EXPECT_TRUE(logs.Contains("(Rest) GET " + endless.Url() + "/pools/default/nodeServices 200"));
  }
  {
    nvkitcore::testing::FullListenQueue full;
    RestClient client(full.Url(), "u", "p");
    client.SetLimits(limits);
    auto r = client.ExecuteGet(full.Url() + "/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "Rest client error (GET " + full.Url() + "/x): no connection within 300ms");
  }
}

}  // namespace
}  // namespace backup::norvelle
