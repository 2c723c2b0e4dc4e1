/*
 * Implements the authenticators, each of which turns a credentials request into user/password
 * pairs; CoreAuthWrapper adapts the KV core's requests to them and pins the bucket it was built
 * for.
 */
#include "nvkit/auth.h"

namespace nvkit {

using backup::utils::Result;

Result<std::vector<UserPassPair>> PasswordAuthenticator::Credentials(
    const AuthCredsRequest& /*request*/) const {
  return std::vector<UserPassPair>{{Username, Password}};
}

Result<std::vector<UserPassPair>> CertAuthenticator::Credentials(
    const AuthCredsRequest& /*request*/) const {
  return std::vector<UserPassPair>{{"", ""}};
}

Result<std::vector<UserPassPair>> ClusterAuthenticator::Credentials(
    const AuthCredsRequest& request) const {
  // A named bucket takes precedence over the service: its own password, or one empty pair when the
  // map has no such bucket.
  if (!request.Bucket.empty()) {
    auto it = Buckets.find(request.Bucket);
    if (it == Buckets.end()) return std::vector<UserPassPair>{{"", ""}};
    return std::vector<UserPassPair>{{request.Bucket, it->second.Password}};
  }
  switch (request.Service) {
    case ServiceType::kMemd:
    case ServiceType::kMgmt:
    case ServiceType::kCapi:
      return std::vector<UserPassPair>{{Username, Password}};
    default:
      break;
  }
  // Other services without a bucket get one pair per bucket, in name order; an empty map gives an
  // empty list.
  std::vector<UserPassPair> pairs;
  pairs.reserve(Buckets.size());
  for (const auto& [name, bucket] : Buckets) pairs.push_back({name, bucket.Password});
  return pairs;
}

Result<std::vector<nvkitcore::UserPassPair>> CoreAuthWrapper::Credentials(
    const nvkitcore::AuthCredsRequest& request) const {
  AuthCredsRequest req;
  // The service is carried over by its number, so both enums must keep the same values; the
  // request's bucket is replaced by this wrapper's.
  req.Service = static_cast<ServiceType>(static_cast<int>(request.Service));
  req.Endpoint = request.Endpoint;
  req.Bucket = bucket_name_;
  Result<std::vector<UserPassPair>> pairs = auth_->Credentials(req);
  if (!pairs.ok()) return pairs.error();
  std::vector<nvkitcore::UserPassPair> out;
  out.reserve(pairs->size());
  for (const UserPassPair& p : *pairs) out.push_back({p.Username, p.Password});
  return out;
}

}  // namespace nvkit
