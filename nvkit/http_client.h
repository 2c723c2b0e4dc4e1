#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/utils/result.h"
#include "nvkitcore/tls_settings.h"

namespace nvkit {

// HttpClient is what a bucket's agent talks HTTP with: its TLS settings (absent for
// plain connections). With TLS the server is always verified (its roots, else the
// system's, with host-name checks) unless the settings ask to skip it. A request
// without a time-out of its own ends when no byte arrives for `stall_timeout`; an
// answer may not pass `max_answer` bytes. A plain value; requests may be made from
// any thread at once.
struct HttpClient {
  std::optional<nvkitcore::TlsSettings> tls;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(2)};
  size_t max_answer = size_t{64} << 20;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Basic authentication when present.
  std::optional<std::pair<std::string, std::string>> basic_auth;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends `request` and reads the whole answer. A time-out of zero sends it without a
// limit; otherwise the exchange is cancelled once the time-out has passed, failing
// with `Post "<url>": net/http: request canceled`, which Is(ErrTimeout()). Other
// transport failures read `Post "<url>": <reason>` (for a bound of the client, which
// one: "no data received for 2m0s", "answer larger than ... bytes", ...). No proxy, no redirects,
// HTTP and HTTPS only. Any thread.
backup::utils::Result<HttpResponse> DoHttpWithTimeout(const HttpClient& client,
                                                      const HttpRequest& request,
                                                      std::chrono::nanoseconds timeout);

}  // namespace nvkit
