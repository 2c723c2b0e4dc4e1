#include "backup/norvelle/rest_client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <utility>

#include "backup/utils/url.h"
#include "nvjson/record.h"
#include "nvkitcore/curl_handle.h"
#include "nvlog/nvlog.h"

namespace backup::norvelle {

using utils::Error;
using utils::MakeError;
using utils::Result;

namespace {

bool IsUnknownAuthority(long verify_result) {
  return verify_result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         verify_result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         verify_result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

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
  auto url = utils::ParseUrl(host_);
  secure_ = url.ok() && url->scheme == "https";  // ParseUrl lower-cases the scheme
}

void RestClient::SetLimits(const RestLimits& limits) { limits_ = limits; }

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
  nvkitcore::CurlRules rules;
  rules.follow_redirects = true;
  rules.basic_auth = true;
  rules.username = username_;
  rules.password = password_;
  if (tls_) {
    rules.skip_verify = tls_->insecure_skip_verify;
    rules.ca_pem = tls_->root_cas_pem;
  }
  rules.connect_timeout = limits_.connect_timeout;
  rules.stall_timeout = limits_.stall_timeout;
  nvkitcore::CurlHandle handle(std::move(rules));
  if (!handle.ok()) {
    return MakeError<RestClientError>(request.method, shown_url,
                                      utils::NewError("cannot create an HTTP transfer"));
  }
  CURL* c = handle.get();
  std::string body;
  std::unique_ptr<curl_slist, SlistDeleter> headers;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  handle.CollectBody(&body, limits_.max_answer);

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

  CURLcode rc = handle.Perform();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  switch (handle.End(rc)) {
    case nvkitcore::CurlEnd::kConnectTimeout:
    case nvkitcore::CurlEnd::kTotalTimeout:
    case nvkitcore::CurlEnd::kStalled:
    case nvkitcore::CurlEnd::kBodyTooLarge:
    case nvkitcore::CurlEnd::kCallbackFailed:
      // A bound of the client ended the exchange: say which, for which request.
      if (status != 0) {
        nvlog::Log("(Rest) %s %s %d", request.method, shown_url, static_cast<int>(status));
      }
      return MakeError<RestClientError>(
          request.method, shown_url,
          MakeError<TransportError>(static_cast<int>(rc), handle.Describe(rc)));
    case nvkitcore::CurlEnd::kDone:
    case nvkitcore::CurlEnd::kFailed:
      break;
  }

  if (status == 0 || rc == CURLE_TOO_MANY_REDIRECTS) {
    // No answer: the failure itself, or the unknown authority with its hint.
    Error cause = MakeError<TransportError>(static_cast<int>(rc), handle.ErrorText(rc));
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
      std::string text = handle.ErrorText(rc);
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
