#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace nvkitcore {

// The rules every HTTP transfer of the tools follows, whichever client makes it: HTTP and
// HTTPS only; proxies from the environment ignored; redirects followed only when asked
// (at most 10, HTTP and HTTPS only, credentials never sent on to another host); with a CA
// the given roots are the only trust (no system root, no CA directory), with a client
// certificate it is presented, and verification is skipped only when asked; TCP keep-alive
// every 30 s; and the time bounds below.
struct CurlRules {
  bool follow_redirects = false;
  // Basic authentication when `basic_auth` is set.
  bool basic_auth = false;
  std::string username;
  std::string password;
  // TLS, used for https URLs. An empty CA means the system's roots.
  std::string ca_pem;
  bool skip_verify = false;
  std::string client_cert_pem;  // both, or neither
  std::string client_key_pem;
  // Time to connect (TCP and TLS); zero means libcurl's own default of 5 minutes.
  std::chrono::milliseconds connect_timeout{30000};
  // The whole exchange; zero means no limit.
  std::chrono::milliseconds total_timeout{0};
  // No byte received for this long ends the exchange; zero means no such bound.
  std::chrono::milliseconds stall_timeout{0};
};

// How a transfer ended, as far as the rules are concerned.
enum class CurlEnd {
  kDone,            // libcurl reported success
  kConnectTimeout,  // no connection within connect_timeout
  kTotalTimeout,    // the exchange outlasted total_timeout
  kStalled,         // nothing arrived for stall_timeout
  kBodyTooLarge,    // the collected body passed its cap
  kCallbackFailed,  // a write callback failed (an exception it caught)
  kFailed,          // any other failure; ErrorText tells it
};

// CurlHandle owns one libcurl easy handle set up by CurlRules, and what libcurl reads from
// it during the transfer (the rules' texts, the error buffer, the body collector), so it
// must stay where it is: it is neither copied nor moved. It may collect the answer's body
// up to a cap. One thread; write callbacks never let an exception reach libcurl.
class CurlHandle {
 public:
  explicit CurlHandle(CurlRules rules);
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  // False when libcurl could not make a handle; nothing else may be called then.
  bool ok() const { return curl_ != nullptr; }
  CURL* get() const { return curl_; }

  // Appends the body to `*out`, but fails the transfer once it would pass `max` bytes
  // (kBodyTooLarge).
  void CollectBody(std::string* out, size_t max);

  // Runs the transfer on the calling thread.
  CURLcode Perform();

  // How the transfer that returned `rc` ended.
  CurlEnd End(CURLcode rc) const;
  // libcurl's own words for a failure.
  std::string ErrorText(CURLcode rc) const;
  // What happened, for an error text: "no data received for 2m0s", "answer larger than
  // 67108864 bytes", "no connection within 30s", ... or libcurl's name of the failure.
  std::string Describe(CURLcode rc) const;

  const CurlRules& rules() const { return rules_; }

  // For write callbacks of other kinds: marks the transfer failed by a callback (the
  // callback then returns CURL_WRITEFUNC_ERROR).
  void MarkCallbackFailed() { callback_failed_ = true; }

 private:
  static size_t CollectWrite(char* data, size_t size, size_t count, void* user);

  CurlRules rules_;
  CURL* curl_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::string* body_ = nullptr;
  size_t max_body_ = 0;
  bool body_too_large_ = false;
  bool callback_failed_ = false;
};

}  // namespace nvkitcore
