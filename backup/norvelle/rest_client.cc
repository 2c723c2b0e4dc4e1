#include "backup/norvelle/rest_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <utility>

#include "backup/utils/url.h"
#include "nvjson/record.h"
#include "nvlog/nvlog.h"

namespace backup::norvelle {

using utils::Error;
using utils::MakeError;
using utils::Result;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Replaces the TLS context's trust store by one that holds only the given PEM roots, so no
// system root or CA directory can vouch for the server.
CURLcode OnlyTheseRoots(CURL*, void* ssl_ctx, void* user) {
  const std::string& pem = *static_cast<const std::string*>(user);
  X509_STORE* store = X509_STORE_new();
  if (!store) return CURLE_OUT_OF_MEMORY;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) {
    X509_STORE_free(store);
    return CURLE_OUT_OF_MEMORY;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the store
  return CURLE_OK;
}

bool IsUnknownAuthority(long verify_result) {
  return verify_result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         verify_result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         verify_result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The "message"/"permissions" body of a 403 answer.
struct ForbiddenBody {
  std::string message;
  std::vector<std::string> permissions;
};
const nvjson::Fields<ForbiddenBody>& JsonFields(const ForbiddenBody*) {
  static const nvjson::Fields<ForbiddenBody> fields{
      nvjson::Field("message", &ForbiddenBody::message),
      nvjson::Field("permissions", &ForbiddenBody::permissions)};
  return fields;
}

std::string ForbiddenText(const std::string& body) {
  ForbiddenBody decoded;
  if (nvjson::DecodeRecord(body, &decoded)) return "";
  std::string text = decoded.message + ": ";
  for (size_t i = 0; i < decoded.permissions.size(); ++i) {
    if (i) text += ", ";
    text += decoded.permissions[i];
  }
  return text;
}

}  // namespace

RestClient::RestClient(std::string host, std::string username, std::string password,
                       std::shared_ptr<const utils::TlsClientConfig> tls)
    : host_(std::move(host)),
      username_(std::move(username)),
      password_(std::move(password)),
      tls_(std::move(tls)) {
  GlobalInit();
  auto url = utils::ParseUrl(host_);
  secure_ = url.ok() && url->scheme == "https";  // ParseUrl lower-cases the scheme
}

void RestClient::SetReadinessWait(std::chrono::milliseconds limit,
                                  std::chrono::milliseconds interval) {
  readiness_limit_ = limit;
  readiness_interval_ = interval;
}

Result<RestResponse> RestClient::ExecuteGet(const std::string& url) const {
  RestRequest request;
  request.method = "GET";
  request.url = url;
  return ExecuteRequest(request);
}

Result<RestResponse> RestClient::ExecuteRequest(const RestRequest& request) const {
  const std::string shown_url = utils::RedactUrlText(request.url);
  if (auto parsed = utils::ParseUrl(request.url); !parsed.ok()) {
    return MakeError<RestClientError>(request.method, shown_url, parsed.error());
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    return MakeError<RestClientError>(request.method, shown_url,
                                      utils::NewError("cannot create an HTTP transfer"));
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  std::unique_ptr<curl_slist, SlistDeleter> headers;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, username_.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  {
    curl_slist* list = nullptr;
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    list = curl_slist_append(list, "Expect:");
    if (!request.content_type.empty()) {
      list = curl_slist_append(list, ("Content-Type: " + request.content_type).c_str());
    }
    headers.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  }

  if (tls_) {
    if (tls_->insecure_skip_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!tls_->root_cas_pem.empty()) {
      curl_blob blob{const_cast<char*>(tls_->root_cas_pem.data()), tls_->root_cas_pem.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnlyTheseRoots);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&tls_->root_cas_pem));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (status == 0 || rc == CURLE_TOO_MANY_REDIRECTS) {
    // No answer: the failure itself, or the unknown authority with its hint.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    Error cause = MakeError<TransportError>(static_cast<int>(rc), std::move(text));
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
      long verify = 0;
      curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (IsUnknownAuthority(verify)) return MakeError<UnknownAuthorityError>(cause);
    }
    return cause;
  }

  nvlog::Log("(Rest) %s %s %d", request.method, shown_url, static_cast<int>(status));
  // An answer whose body broke off half-way: its status counts, its body does not.
  const bool body_ok = rc == CURLE_OK;
  if (status == 200 || status == 201 || status == 202) {
    if (!body_ok) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return MakeError<RestClientError>(request.method, shown_url,
                                        MakeError<TransportError>(static_cast<int>(rc), text));
    }
    return RestResponse{static_cast<int>(status), std::move(body)};
  }
  if (status == 400) {
    return MakeError<HttpError>(400, request.method, shown_url, body_ok ? body : "<no body>");
  }
  if (status == 403) {
    return MakeError<HttpError>(403, request.method, shown_url,
                                body_ok ? ForbiddenText(body) : std::string());
  }
  return MakeError<HttpError>(static_cast<int>(status), request.method, shown_url, std::string());
}

}  // namespace backup::norvelle
