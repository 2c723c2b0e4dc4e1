/*
 * Runs one streaming GET on a libcurl easy handle and turns libcurl's C callbacks into calls of
 * HttpStreamHandlers. A Transfer lives on HttpStreamGet's stack and is passed as the user pointer
 * to the write and progress callbacks. Those callbacks record in it whether the status was seen,
 * whether a handler stopped the body and whether the transfer was aborted. After Perform returns,
 * these flags and libcurl's result code are sorted into the outcome's connect error, status,
 * end-by-peer flag or body error.
 */
#include "nvkitcore/http_stream.h"

#include <curl/curl.h>

#include <memory>

#include "nvkitcore/curl_handle.h"
#include "nvkitcore/tls_config.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::NewError;

namespace {

struct Transfer {
  const HttpStreamHandlers* handlers = nullptr;
  CurlHandle* handle = nullptr;
  CURL* curl = nullptr;
  bool status_seen = false;
  bool stopped_by_handler = false;
  bool aborted = false;
  std::optional<long> status;
};

// Reads the status only once; later calls keep the first value.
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
  // Nothing may unwind through libcurl's C frames: a handler's exception ends the
  // stream as a failure of its own.
  try {
    if (!t.status_seen) {
      SeeStatus(t);
      // The status is taken on the first body bytes, so on_status runs before on_data. Returning
      // anything but len makes libcurl end the transfer with a write error.
      if (t.handlers->on_status && !t.handlers->on_status(*t.status)) {
        t.stopped_by_handler = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (t.handlers->on_data && !t.handlers->on_data(std::string_view(data, len))) {
      t.stopped_by_handler = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    t.handle->MarkCallbackFailed();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (t.handlers->should_abort && t.handlers->should_abort()) {
      t.aborted = true;
      // A non-zero return makes libcurl abort the transfer.
      return 1;
    }
  } catch (...) {
    t.handle->MarkCallbackFailed();
    t.aborted = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpStreamOutcome HttpStreamGet(const HttpStreamRequest& request,
                                const HttpStreamHandlers& handlers) {
  HttpStreamOutcome out;
  // A configuration stream has its own liveness (the poller's), so it gets no bound on
  // a quiet stream and none on its length, only the connect time-out.
  CurlRules rules;
  rules.basic_auth = true;
  rules.username = request.username;
  rules.password = request.password;
  rules.connect_timeout = request.connect_timeout;
  if (request.tls) {
    std::shared_ptr<TlsConfig> pems = ToConnTlsConfig(*request.tls, "");
    for (const std::string& pem : pems->root_ca_pems) rules.ca_pem += pem;
    rules.skip_verify = pems->insecure_skip_verify;
    rules.client_cert_pem = pems->client_cert_pem;
    rules.client_key_pem = pems->client_key_pem;
  }
  CurlHandle handle(std::move(rules));
  if (!handle.ok()) {
    out.connect_error = NewError("failed to create an HTTP request");
    return out;
  }
  CURL* c = handle.get();
  Transfer t;
  t.handlers = &handlers;
  t.handle = &handle;
  t.curl = c;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress reporting has to be on for the transfer-info callback, and so for should_abort, to be
  // called.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = handle.Perform();
  // A response without a body never reaches OnWrite, and a code of 0 means no response arrived.
  // The answer of on_status is ignored here, since there is no body to discard.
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
    // An abort asked for by should_abort gets a fixed message; a failed callback or any other
    // error is described from the result code.
    out.connect_error = NewError(t.aborted && handle.End(rc) != CurlEnd::kCallbackFailed
                                     ? std::string("request aborted")
                                     : handle.Describe(rc));
    return out;
  }
  // CURLE_OK means the server ended the body. A stop by a handler leaves both ended_by_peer and
  // body_error unset.
  if (rc == CURLE_OK) {
    out.ended_by_peer = true;
  } else if (!t.stopped_by_handler) {
    out.body_error = NewError(t.aborted && handle.End(rc) != CurlEnd::kCallbackFailed
                                  ? std::string("stream closed")
                                  : handle.Describe(rc));
  }
  return out;
}

}  // namespace nvkitcore
