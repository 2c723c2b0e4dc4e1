#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/utils/result.h"
#include "nvkitcore/auth_provider.h"

namespace nvkit {

// Which service a credentials request is for.
enum class ServiceType : int {
  kMemd = 1,  // KV data service
  kMgmt = 2,  // management service
  kCapi = 3,  // views service
  kZql = 4,   // query service
};

struct AuthCredsRequest {
  ServiceType Service = ServiceType::kMemd;
  std::string Endpoint;
  std::string Bucket;  // may be empty
};

struct UserPassPair {
  std::string Username;
  std::string Password;
  friend bool operator==(const UserPassPair&, const UserPassPair&) = default;
};

// Authenticator decides which user names and passwords a service request
// carries. Implementations are immutable once shared: Credentials may be called
// from any thread.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest& request) const = 0;
};

// One user for every service.
class PasswordAuthenticator final : public Authenticator {
 public:
  PasswordAuthenticator(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}
  backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest& request) const override;

  const std::string Username;
  const std::string Password;
};

struct BucketAuthenticator {
  std::string Password;
};
using BucketAuthenticatorMap = std::map<std::string, BucketAuthenticator>;

// Bucket passwords, plus a cluster user for the services that are not bucket-bound.
class ClusterAuthenticator final : public Authenticator {
 public:
  ClusterAuthenticator() = default;
  ClusterAuthenticator(BucketAuthenticatorMap buckets, std::string username, std::string password)
      : Buckets(std::move(buckets)), Username(std::move(username)), Password(std::move(password)) {}
  backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest& request) const override;

  BucketAuthenticatorMap Buckets;
  std::string Username;
  std::string Password;
};

// Authentication by client certificate: an empty pair for every request.
class CertAuthenticator final : public Authenticator {
 public:
  backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest& request) const override;
};

// CoreAuthWrapper is the KV client's credential source of every agent a bucket
// opens: it asks its authenticator on behalf of its bucket. Immutable.
class CoreAuthWrapper final : public nvkitcore::AuthProvider {
 public:
  CoreAuthWrapper(std::shared_ptr<const Authenticator> auth, std::string bucket_name)
      : auth_(std::move(auth)), bucket_name_(std::move(bucket_name)) {}
  backup::utils::Result<std::vector<nvkitcore::UserPassPair>> Credentials(
      const nvkitcore::AuthCredsRequest& request) const override;

 private:
  std::shared_ptr<const Authenticator> auth_;
  std::string bucket_name_;
};

}  // namespace nvkit
