/*
 * Tests which pairs each authenticator picks per service and bucket, and that CoreAuthWrapper
 * forwards its own bucket and passes errors through, using two stub authenticators.
 */
#include "nvkit/auth.h"

#include <gtest/gtest.h>

namespace nvkit {
namespace {

using Pairs = std::vector<UserPassPair>;

Pairs Creds(const Authenticator& auth, ServiceType service, const std::string& bucket) {
  auto got = auth.Credentials({service, "http://127.0.0.1:8093", bucket});
  EXPECT_TRUE(got.ok());
  // An empty list on failure lets the table-driven checks go on after the EXPECT has reported it.
  return got.ok() ? *got : Pairs{};
}

TEST(AuthTest, PasswordAndCertAuthenticators) {
  PasswordAuthenticator password("alice", "secret");
  CertAuthenticator cert;
  // Neither authenticator looks at the service or the bucket.
  for (ServiceType s : {ServiceType::kMemd, ServiceType::kMgmt, ServiceType::kZql}) {
    EXPECT_EQ(Creds(password, s, "beer"), (Pairs{{"alice", "secret"}}));
    EXPECT_EQ(Creds(password, s, ""), (Pairs{{"alice", "secret"}}));
    EXPECT_EQ(Creds(cert, s, "beer"), (Pairs{{"", ""}}));
  }
}

TEST(AuthTest, ClusterAuthenticator) {
  ClusterAuthenticator auth({{"beer", {"bp"}}, {"ale", {"ap"}}}, "admin", "pw");
  struct Case {
    ServiceType service;
    std::string bucket;
    Pairs want;
  };
  // Covers a known and an unknown bucket, each cluster-user service without a bucket, and the
  // fallback to every bucket's pair.
  const Case cases[] = {
      {ServiceType::kMemd, "beer", {{"beer", "bp"}}},
      {ServiceType::kZql, "beer", {{"beer", "bp"}}},
      {ServiceType::kZql, "wine", {{"", ""}}},
      {ServiceType::kMemd, "", {{"admin", "pw"}}},
      {ServiceType::kMgmt, "", {{"admin", "pw"}}},
      {ServiceType::kCapi, "", {{"admin", "pw"}}},
      // Other services without a bucket get every bucket's pair, in the map's order.
      {ServiceType::kZql, "", {{"ale", "ap"}, {"beer", "bp"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Creds(auth, c.service, c.bucket), c.want)
        << static_cast<int>(c.service) << " " << c.bucket;
  }
}

class Refusing final : public Authenticator {
 public:
  backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest&) const override {
    return backup::utils::NewError("no credentials here");
  }
};

// Echoes the request back, with the service number and bucket as the user name and the endpoint as
// the password, so the test can see what the wrapper passed on.
class Recording final : public Authenticator {
 public:
  backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest& request) const override {
    return Pairs{{std::to_string(static_cast<int>(request.Service)) + "/" + request.Bucket,
                  request.Endpoint}};
  }
};

TEST(AuthTest, CoreWrapperAsksForItsBucket) {
  CoreAuthWrapper wrapper(std::make_shared<Recording>(), "beer");
  auto got = wrapper.Credentials({nvkitcore::ServiceType::kMgmt, "127.0.0.1:8091"});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  // 2 is kMgmt's number, and beer is the wrapper's bucket, even though the core request named no
  // bucket.
  EXPECT_EQ((*got)[0].Username, "2/beer");
  EXPECT_EQ((*got)[0].Password, "127.0.0.1:8091");

  CoreAuthWrapper refusing(std::make_shared<Refusing>(), "beer");
  auto refused = refusing.Credentials({nvkitcore::ServiceType::kMemd, "h:1"});
  ASSERT_FALSE(refused.ok());
  // The authenticator's error reaches the caller unchanged.
  EXPECT_EQ(refused.error().Message(), "no credentials here");
}

}  // namespace
}  // namespace nvkit
