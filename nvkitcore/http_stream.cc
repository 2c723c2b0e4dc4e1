#include "nvkitcore/http_stream.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "nvkitcore/tls_config.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::NewError;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpStreamHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  bool status_seen = false;
  bool stopped_by_handler = false;
  bool aborted = false;
  std::optional<long> status;
};

void SeeStatus(Transfer& t) {
  if (t.status_seen) return;
  t.status_seen = true;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  t.status = code;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t.status_seen) {
    SeeStatus(t);
    if (t.handlers->on_status && !t.handlers->on_status(*t.status)) {
      t.stopped_by_handler = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t.handlers->on_data && !t.handlers->on_data(std::string_view(data, len))) {
    t.stopped_by_handler = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.handlers->should_abort && t.handlers->should_abort()) {
    t.aborted = true;
    return 1;
  }
  return 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

HttpStreamOutcome HttpStreamGet(const HttpStreamRequest& request,
                                const HttpStreamHandlers& handlers) {
  GlobalInit();
  HttpStreamOutcome out;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    out.connect_error = NewError("failed to create an HTTP request");
    return out;
  }
  CURL* c = curl.get();
  Transfer t;
  t.handlers = &handlers;
  t.curl = c;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, request.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  std::string ca_pems, cert_pem, key_pem;
  if (request.tls) {
    std::shared_ptr<TlsConfig> pems = ToConnTlsConfig(*request.tls, "");
    for (const std::string& pem : pems->root_ca_pems) ca_pems += pem;
    if (!ca_pems.empty()) {
      curl_blob blob{ca_pems.data(), ca_pems.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (pems->insecure_skip_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    cert_pem = pems->client_cert_pem;
    key_pem = pems->client_key_pem;
    if (!cert_pem.empty() && !key_pem.empty()) {
      curl_blob cert{cert_pem.data(), cert_pem.size(), CURL_BLOB_NOCOPY};
      curl_blob key{key_pem.data(), key_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }

  const CURLcode rc = curl_easy_perform(c);
  if (!t.status_seen) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) {
      // A response without a body.
      SeeStatus(t);
      if (handlers.on_status) handlers.on_status(*t.status);
    }
  }
  out.status = t.status;
  if (!out.status) {
    out.connect_error = NewError(t.aborted ? std::string("request aborted")
                                           : fmt::format("{}", curl_easy_strerror(rc)));
    return out;
  }
  if (rc == CURLE_OK) {
    out.ended_by_peer = true;
  } else if (!t.stopped_by_handler) {
    out.body_error = NewError(t.aborted ? std::string("stream closed")
                                        : fmt::format("{}", curl_easy_strerror(rc)));
  }
  return out;
}

}  // namespace nvkitcore
