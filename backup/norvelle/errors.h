#pragma once

#include <string>

#include "backup/utils/error.h"

namespace backup::norvelle {

// The REST client's error types. Each is an immutable record whose text is built when
// asked for; callers recognise them with Error::As<T>(), never by their text. Safe to
// share between threads.

// A request that could not be built or an answer that could not be decoded.
class RestClientError final : public utils::ErrorObject {
 public:
  RestClientError(std::string method, std::string url, utils::Error err)
      : method(std::move(method)), url(std::move(url)), err(std::move(err)) {}
  std::string Message() const override;
  const utils::Error* Cause() const override { return &err; }

  const std::string method;
  const std::string url;
  const utils::Error err;
};

// An answer whose status the client refuses.
class HttpError final : public utils::ErrorObject {
 public:
  HttpError(int code, std::string method, std::string resource, std::string body = "")
      : code(code),
        method(std::move(method)),
        resource(std::move(resource)),
        body(std::move(body)) {}
  std::string Message() const override;

  const int code;
  const std::string method;
  const std::string resource;  // the request's full URL
  const std::string body;
};

// No node of the cluster offers the service (in the client's plain or TLS mode).
class ServiceNotAvailableError final : public utils::ErrorObject {
 public:
  explicit ServiceNotAvailableError(std::string service) : service(std::move(service)) {}
  std::string Message() const override;

  const std::string service;
};

// The service is offered, but not over TLS.
class SSLNotAvailableError final : public utils::ErrorObject {
 public:
  explicit SSLNotAvailableError(std::string service) : service(std::move(service)) {}
  std::string Message() const override;

  const std::string service;
};

// The server's certificate is signed by an authority the client does not trust; the text
// adds a hint about --no-ssl-verify and --cacert to the certificate error's own text.
class UnknownAuthorityError final : public utils::ErrorObject {
 public:
  explicit UnknownAuthorityError(utils::Error err) : err(std::move(err)) {}
  std::string Message() const override;
  const utils::Error* Cause() const override { return &err; }

  const utils::Error err;
};

// The cluster has no bucket of that name.
class BucketNotFoundError final : public utils::ErrorObject {
 public:
  explicit BucketNotFoundError(std::string name) : name(std::move(name)) {}
  std::string Message() const override;

  const std::string name;
};

// A transfer that got no answer (connection, TLS or protocol failure), with the HTTP
// library's own code and text.
class TransportError final : public utils::ErrorObject {
 public:
  TransportError(int code, std::string text) : code(code), text(std::move(text)) {}
  std::string Message() const override { return text; }

  const int code;  // the CURLcode
  const std::string text;
};

}  // namespace backup::norvelle
