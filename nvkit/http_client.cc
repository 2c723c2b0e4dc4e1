/*
 * Performs one HTTP exchange through libcurl and reports failures in Go's net/http wording.
 * DoHttpWithTimeout turns the request and client into CurlRules (basic auth, time-outs, TLS
 * material) and hands them to a CurlHandle. It then sets URL, method, body and headers on the raw
 * easy handle. The answer body is collected up to the client's cap, Perform runs the exchange, and
 * End's classification picks the error text, which is prefixed with method and URL.
 */
#include "nvkit/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "nvkit/errors.h"
#include "nvkitcore/curl_handle.h"
#include "nvkitcore/tls_config.h"

namespace nvkit {
namespace {

using backup::utils::NewError;
using backup::utils::WrapError;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The method as Go's client names it in errors ("Post", "Get").
std::string MethodWord(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

}  // namespace

backup::utils::Result<HttpResponse> DoHttpWithTimeout(const HttpClient& client,
                                                      const HttpRequest& request,
                                                      std::chrono::nanoseconds timeout) {
  // For a POST the prefix reads `Post "<url>": `.
  const std::string prefix = fmt::format("{} \"{}\": ", MethodWord(request.method), request.url);
  nvkitcore::CurlRules rules;
  if (request.basic_auth) {
    rules.basic_auth = true;
    rules.username = request.basic_auth->first;
    rules.password = request.basic_auth->second;
  }
  rules.connect_timeout = client.connect_timeout;
  if (timeout.count() != 0) {
    // A time-out below a millisecond (or negative) still cancels at once rather than
    // meaning "no limit" to libcurl.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    // 200ms stays 200, and 1500us rounds up to 2.
    rules.total_timeout = std::chrono::milliseconds(ms < 1 ? 1 : ms);
  } else {
    // Without a time-out of its own, a request still ends when its answer stops coming.
    rules.stall_timeout = client.stall_timeout;
  }
  if (client.tls) {
    // The root certificates are joined into one PEM bundle for the handle.
    std::shared_ptr<nvkitcore::TlsConfig> pems = nvkitcore::ToConnTlsConfig(*client.tls, "");
    for (const std::string& pem : pems->root_ca_pems) rules.ca_pem += pem;
    rules.skip_verify = pems->insecure_skip_verify;
    rules.client_cert_pem = pems->client_cert_pem;
    rules.client_key_pem = pems->client_key_pem;
  }
  nvkitcore::CurlHandle handle(std::move(rules));
  if (!handle.ok()) return NewError(prefix + "failed to create the request");
  CURL* c = handle.get();
  HttpResponse response;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Only POST carries the body; any other method is sent by name, with no body.
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl reads this buffer during Perform without copying it, so request.body must stay
    // unchanged until then; the explicit size sends bodies containing zero bytes whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // curl_slist_append returns the new list head, so ownership passes out of the unique_ptr and
    // back into it.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl adds "Expect: 100-continue" to larger bodies, which costs a round trip.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  // libcurl only borrows the list; headers lives to the end of the function, past Perform.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  handle.CollectBody(&response.body, client.max_answer);

  const CURLcode rc = handle.Perform();
  switch (handle.End(rc)) {
    case nvkitcore::CurlEnd::kDone:
      break;
    case nvkitcore::CurlEnd::kTotalTimeout:
      // Only the overall time-out wraps ErrTimeout, so callers can test it with Is(); every other
      // end is a plain error.
      return WrapError(prefix + "net/http: request canceled", ErrTimeout());
    case nvkitcore::CurlEnd::kConnectTimeout:
    case nvkitcore::CurlEnd::kStalled:
    case nvkitcore::CurlEnd::kBodyTooLarge:
    case nvkitcore::CurlEnd::kCallbackFailed:
      return NewError(prefix + handle.Describe(rc));
    case nvkitcore::CurlEnd::kFailed:
      return NewError(prefix + curl_easy_strerror(rc));
  }
  // The status is read only after a completed exchange; every failure returns before this point.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace nvkit
