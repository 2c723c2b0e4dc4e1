#include "nvkit/http_client.h"

#include <gtest/gtest.h>

#include "nvkit/errors.h"
#include "nvkitcore/hostile_http_server_for_test.h"

namespace nvkit {
namespace {

using nvkitcore::testing::HostileHttpServer;

// A query answer that never comes ends at the request's own time-out, or
// without one when nothing arrives for the client's stall bound; an answer
// past the size cap ends too. Each error names the request.
TEST(HttpClientTest, AnswersAreBounded) {
  HttpClient client;
  client.stall_timeout = std::chrono::seconds(1);
  client.max_answer = 100000;
  HttpRequest request;
  {
    HostileHttpServer silent(HostileHttpServer::Mode::kSilent);
    request.url = silent.Url() + "/query/service";
    auto r = DoHttpWithTimeout(client, request, std::chrono::nanoseconds(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Post \"" + request.url + "\": no data received for 1s");
  }
  {
    HostileHttpServer silent(HostileHttpServer::Mode::kSilent);
    request.url = silent.Url() + "/query/service";
    auto r = DoHttpWithTimeout(client, request, std::chrono::milliseconds(200));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrTimeout()));
    EXPECT_EQ(r.error().Message(), "Post \"" + request.url + "\": net/http: request canceled");
  }
  {
    HostileHttpServer endless(HostileHttpServer::Mode::kEndless);
    request.url = endless.Url() + "/query/service";
    auto r = DoHttpWithTimeout(client, request, std::chrono::seconds(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Post \"" + request.url + "\": answer larger than 100000 bytes");
  }
}

}  // namespace
}  // namespace nvkit
