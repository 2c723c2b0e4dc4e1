/*
 * Wraps one libcurl easy handle: the constructor turns CurlRules into options, and the caller sets
 * the URL and may call CollectBody before Perform. After the transfer, End sorts the CURLcode into
 * a CurlEnd using the flags set by the write callbacks and libcurl's timing info. Describe turns
 * that CurlEnd into text. The CA and client-certificate blobs and the SSL context data point into
 * rules_, so the handle has to stay at its address.
 */
#include "nvkitcore/curl_handle.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <exception>
#include <mutex>
#include <utility>

#include "backup/utils/duration.h"

namespace nvkitcore {
namespace {

// curl_global_init is run once per process, whichever thread builds the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replaces the TLS context's trust store by one that holds only the given PEM roots, so
// neither a system root nor a CA directory can vouch for the server.
CURLcode OnlyTheseRoots(CURL*, void* ssl_ctx, void* user) {
  const std::string& pem = *static_cast<const std::string*>(user);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    X509_STORE_free(store);
    return CURLE_OUT_OF_MEMORY;
  }
  // Reads PEM certificates one after another until none is left or one fails to parse; the store
  // keeps its own reference, so each certificate read is freed here.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  // The context frees its previous store, so the system roots loaded by default are gone.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the store
  return CURLE_OK;
}

// curl_easy_setopt is variadic, and its time options must be passed as long.
long Millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

CurlHandle::CurlHandle(CurlRules rules) : rules_(std::move(rules)) {
  GlobalInit();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) return;
  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
  // Stops libcurl from using signals for timeouts, which matters when other threads run.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, rules_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // After a redirect to another host, the credentials are not sent on.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // An empty proxy plus NOPROXY "*" overrides http_proxy, HTTP_PROXY and ALL_PROXY from the
  // environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(rules_.connect_timeout));
  if (rules_.total_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(rules_.total_timeout));
  }
  if (rules_.stall_timeout.count() > 0) {
    // Less than one byte per second over the whole period: nothing at all arrived.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(rules_.stall_timeout).count();
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds < 1 ? 1 : seconds));
  }
  if (rules_.basic_auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, rules_.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, rules_.password.c_str());
  }
  if (rules_.skip_verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 also requires the certificate to name the host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!rules_.ca_pem.empty()) {
      curl_blob blob{rules_.ca_pem.data(), rules_.ca_pem.size(), CURL_BLOB_NOCOPY};
      // Clearing the default bundle file and directory leaves only the blob and the callback below
      // as sources of trust.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      // CURL_BLOB_NOCOPY points into rules_.ca_pem, as does the SSL context data passed below, so
      // that string must outlive every transfer.
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnlyTheseRoots);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &rules_.ca_pem);
    }
  }
  // A certificate without its key, or a key without its certificate, is ignored.
  if (!rules_.client_cert_pem.empty() && !rules_.client_key_pem.empty()) {
    curl_blob cert{rules_.client_cert_pem.data(), rules_.client_cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_blob key{rules_.client_key_pem.data(), rules_.client_key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

CurlHandle::~CurlHandle() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

// The existing content of *out counts toward max, and this call does not clear it.
void CurlHandle::CollectBody(std::string* out, size_t max) {
  body_ = out;
  max_body_ = max;
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CollectWrite);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
}

size_t CurlHandle::CollectWrite(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<CurlHandle*>(user);
  const size_t len = size * count;
  // Example: max 100000, 99990 bytes held, a 20-byte piece gives 100010, so the transfer fails;
  // the collected body never passes max.
  if (self->body_->size() + len > self->max_body_) {
    self->body_too_large_ = true;
    // libcurl then ends the transfer with a write error, and End reads the flag to tell the cause.
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    self->body_->append(data, len);
  } catch (...) {
    // Nothing may unwind through libcurl's C frames.
    self->callback_failed_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

CURLcode CurlHandle::Perform() {
  // Clears the text of any previous transfer, so ErrorText reports only this one.
  errbuf_[0] = 0;
  return curl_easy_perform(curl_);
}

CurlEnd CurlHandle::End(CURLcode rc) const {
  if (rc == CURLE_OK) return CurlEnd::kDone;
  // The flags are checked before the code, because a refused write shows up only as a libcurl
  // write error.
  if (body_too_large_) return CurlEnd::kBodyTooLarge;
  if (callback_failed_) return CurlEnd::kCallbackFailed;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    double connect = 0;
    curl_easy_getinfo(curl_, CURLINFO_CONNECT_TIME, &connect);
    // A connect time of zero means the connection never completed.
    if (connect <= 0) return CurlEnd::kConnectTimeout;
    if (rules_.total_timeout.count() > 0) {
      double total = 0;
      curl_easy_getinfo(curl_, CURLINFO_TOTAL_TIME, &total);
      // With both bounds set, only elapsed time that has reached total_timeout counts as total;
      // 310 ms against 300 ms does.
      if (total * 1000 >= static_cast<double>(rules_.total_timeout.count()) ||
          rules_.stall_timeout.count() == 0) {
        return CurlEnd::kTotalTimeout;
      }
    }
    if (rules_.stall_timeout.count() > 0) return CurlEnd::kStalled;
  }
  return CurlEnd::kFailed;
}

std::string CurlHandle::ErrorText(CURLcode rc) const {
  return errbuf_[0] != 0 ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
}

std::string CurlHandle::Describe(CURLcode rc) const {
  using backup::utils::FormatDuration;
  switch (End(rc)) {
    case CurlEnd::kDone:
      return "";
    case CurlEnd::kConnectTimeout:
      return "no connection within " + FormatDuration(rules_.connect_timeout);
    case CurlEnd::kTotalTimeout:
      return "no complete answer within " + FormatDuration(rules_.total_timeout);
    case CurlEnd::kStalled:
      // Rounded the same way the stall bound was given to libcurl, so 1 s reads "1s".
      return "no data received for " +
             FormatDuration(std::chrono::ceil<std::chrono::seconds>(rules_.stall_timeout));
    case CurlEnd::kBodyTooLarge:
      return "answer larger than " + std::to_string(max_body_) + " bytes";
    case CurlEnd::kCallbackFailed:
      return "out of memory while reading the answer";
    case CurlEnd::kFailed:
      break;
  }
  // For kFailed, this gives libcurl's name for the code, not the detail in errbuf_.
  return curl_easy_strerror(rc);
}

}  // namespace nvkitcore
