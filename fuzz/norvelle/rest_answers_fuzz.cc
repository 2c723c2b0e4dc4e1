// Any bytes as the body of the cluster's REST answers (node services, bucket list and
// settings, versions, view, index and full-text definitions, a refusal's explanation),
// served by a loopback server with the status taken from the input: nothing may crash,
// and each operation ends with a result or an error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "backup/norvelle/rest_client.h"
#include "nvkitcore/hostile_http_server_for_test.h"
#include "nvlog/nvlog.h"

namespace {

using nvkitcore::testing::HostileHttpServer;

HostileHttpServer& Server() {
  static HostileHttpServer* server = new HostileHttpServer(HostileHttpServer::Mode::kFixed);
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    nvlog::SetLevel(nvlog::kError + 1);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 200, 200, 200, 400, 403, 201, 500};
  const int status = kStatuses[data[0] % 8];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Server().SetText("HTTP/1.1 " + std::to_string(status) +
                   " X\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + std::string(body));
  backup::norvelle::RestClient client(Server().Url(), "u", "p");
  (void)client.GetClusterNodes();
  (void)client.KvHost();
  (void)client.GetBucketsSettings();
  (void)client.GetBucketSettings("b");
  (void)client.GetVersion();
  (void)client.GetViews("b");
  (void)client.GetGSI("b");
  (void)client.FullTextIndexes("b");
  return 0;
}
