#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backup/utils/error.h"
#include "nvkitcore/tls_settings.h"

namespace nvkitcore {

// One streaming GET of the agent's HTTP client: basic authentication, no proxy, no
// redirects, HTTP and HTTPS only, 30 s to connect, TCP keep-alive every 30 s, HTTP/2 when
// TLS negotiates it. With TLS settings the server is verified as they say (their roots,
// else the system's; never skipped unless they ask for it).
struct HttpStreamRequest {
  std::string url;
  std::string username;
  std::string password;
  const TlsSettings* tls = nullptr;
  std::chrono::milliseconds connect_timeout{30000};
};

struct HttpStreamHandlers {
  // Called once with the status when the body starts (or the response ends without one).
  // False: the body is not read (the response is discarded).
  std::function<bool(long status)> on_status;
  // Body bytes as they arrive; false ends the stream (closes the body).
  std::function<bool(std::string_view data)> on_data;
  // Polled while the transfer runs (at least about once a second): true aborts it.
  std::function<bool()> should_abort;
};

struct HttpStreamOutcome {
  // The error of a request that got no response (connection refused, TLS failure, ...).
  backup::utils::Error connect_error;
  // The response's status when one arrived.
  std::optional<long> status;
  // Whether the body ended by itself (true) or was cut (aborted, refused or failed).
  bool ended_by_peer = false;
  // The error that cut a running body short (not set when a handler stopped it).
  backup::utils::Error body_error;
};

// Runs the request on the calling thread until the response ends, a handler stops it or
// should_abort says so. Any thread; handlers run on the calling thread.
HttpStreamOutcome HttpStreamGet(const HttpStreamRequest& request,
                                const HttpStreamHandlers& handlers);

}  // namespace nvkitcore
