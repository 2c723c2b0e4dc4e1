#include "nvkitcore/http_stream.h"

#include <gtest/gtest.h>

#include <new>

#include "nvkitcore/hostile_http_server_for_test.h"

namespace nvkitcore {
namespace {

using testing::HostileHttpServer;

// A configuration stream is not bounded in time or length: an endless answer
// keeps coming until a handler stops it. A handler that throws (out of
// memory) ends the stream with an error instead of unwinding through libcurl.
TEST(HttpStreamTest, EndlessStreamRunsUntilAHandlerStopsIt) {
  HostileHttpServer endless(HostileHttpServer::Mode::kEndless);
  HttpStreamRequest request;
  request.url = endless.Url() + "/pools/default/bs/b";
  size_t seen = 0;
  long status = 0;
  HttpStreamHandlers handlers;
  handlers.on_status = [&](long s) {
    status = s;
    return true;
  };
  handlers.on_data = [&](std::string_view data) {
    seen += data.size();
    return seen < (size_t{8} << 20);
  };
  HttpStreamOutcome out = HttpStreamGet(request, handlers);
  EXPECT_EQ(status, 200);
  EXPECT_GE(seen, size_t{8} << 20);
  EXPECT_FALSE(out.connect_error);
  EXPECT_FALSE(out.body_error);
  EXPECT_FALSE(out.ended_by_peer);

  HostileHttpServer again(HostileHttpServer::Mode::kEndless);
  request.url = again.Url();
  handlers.on_data = [](std::string_view) -> bool { throw std::bad_alloc(); };
  out = HttpStreamGet(request, handlers);
  ASSERT_TRUE(out.body_error);
  EXPECT_EQ(out.body_error.Message(), "out of memory while reading the answer");
}

}  // namespace
}  // namespace nvkitcore
