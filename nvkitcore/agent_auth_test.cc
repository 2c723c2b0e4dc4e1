/*
 * Tests the credential helpers and the default KV authentication handler. A fake connection
 * records each SASL and bucket call as a line of text, and a provider returns a fixed list of
 * pairs. Each handler test compares the recorded call sequence and the failure flag with the
 * expected steps for TLS, plain TCP with different mechanism lists, failed mechanism listing, and
 * wrong credential counts.
 */
#include "nvkitcore/agent_auth.h"

#include <gtest/gtest.h>

#include "nvkitcore/errors.h"

namespace nvkitcore {
namespace {

using backup::utils::Error;

// Records what an authentication handler asks of a connection.
class FakeAuthClient : public AuthClient {
 public:
  // A fixed address, so GetKvAuthCreds always has an endpoint to put in its request.
  std::string Address() const override { return "10.0.0.1:11210"; }
  Error ExecSaslAuth(const std::string& key, const std::string& value, SyncDeadline,
                     std::optional<std::string>& response) override {
    calls.push_back("auth " + key);
    last_value = value;
    // The response is filled in so the tests can show that SaslAuthPlain and the handler do not
    // depend on it.
    response = "ignored";
    return auth_result;
  }
  Error ExecSaslListMechs(SyncDeadline, std::vector<std::string>& mechs) override {
    calls.push_back("list");
    // A set list_result is returned before mechs is written, so listed is never seen in that case.
    if (list_result) return list_result;
    mechs = listed;
    return Error();
  }
  Error ExecSaslStep(const std::string& key, const std::string&, SyncDeadline,
                     std::optional<std::string>&) override {
    calls.push_back("step " + key);
    return Error();
  }
  Error ExecSelectBucket(const std::string& bucket, SyncDeadline) override {
    calls.push_back("select " + bucket);
    return Error();
  }
  // With select_bucket false the fake denies the feature it checks, and the handler then skips the
  // select call (see the "only PLAIN offered" case).
  bool SupportsFeature(std::uint16_t feature) const override {
    return feature == 0x08 && select_bucket;
  }

  std::vector<std::string> calls;
  std::string last_value;
  Error auth_result;
  Error list_result;  // set: listing the mechanisms fails with it
  std::vector<std::string> listed{"PLAIN"};
  bool select_bucket = true;
};

class ListProvider : public AuthProvider {
 public:
  explicit ListProvider(std::vector<UserPassPair> pairs) : pairs_(std::move(pairs)) {}
  backup::utils::Result<std::vector<UserPassPair>> Credentials(
      const AuthCredsRequest& request) const override {
    // Mutable so the const Credentials override can record the request for the test to inspect
    // afterwards.
    last_request = request;
    return pairs_;
  }
  mutable AuthCredsRequest last_request;

 private:
  std::vector<UserPassPair> pairs_;
};

TEST(AgentAuthTest, ExactlyOnePairOrInvalidCredentials) {
  ListProvider none(std::vector<UserPassPair>{});
  ListProvider two(std::vector<UserPassPair>{{"a", "b"}, {"c", "d"}});
  ListProvider one(std::vector<UserPassPair>{{"a", "b"}});
  // Zero pairs and two pairs fail the same way; only the one-pair provider yields a value.
  EXPECT_TRUE(GetKvAuthCreds(none, "h:1").error().Is(ErrInvalidCredentials()));
  EXPECT_TRUE(GetKvAuthCreds(two, "h:1").error().Is(ErrInvalidCredentials()));
  auto pair = GetMgmtAuthCreds(one, "http://h:8091");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->Username, "a");
  EXPECT_EQ(one.last_request.Service, ServiceType::kMgmt);
  EXPECT_EQ(one.last_request.Endpoint, "http://h:8091");
  EXPECT_EQ(ErrInvalidCredentials().Message(), "An invalid set of credentials was provided.");
}

TEST(AgentAuthTest, PasswordProviderGivesItsPairForAnyRequest) {
  PasswordAuthProvider p("u", "pw");
  auto pair = GetSingleAuthCreds(p, {ServiceType::kMgmt, "anything"});
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->Username, "u");
  EXPECT_EQ(pair->Password, "pw");
}

TEST(AgentAuthTest, SaslPlainPayload) {
  FakeAuthClient client;
  // The literal becomes a std::string only up to its first null byte, so the password is "pa" and
  // the payload is 1 + 4 + 1 + 2 = 8 bytes.
  EXPECT_FALSE(SaslAuthPlain("user", "pa\0ss", client, {}));
  EXPECT_EQ(client.calls, (std::vector<std::string>{"auth PLAIN"}));
  EXPECT_EQ(client.last_value, std::string("\0user\0pa", 8));
  client.auth_result = ErrAuthError();
  // The client's SASL error comes back unchanged.
  EXPECT_TRUE(SaslAuthPlain("u", "p", client, {}).Is(ErrAuthError()));
}

TEST(AgentAuthTest, DefaultHandlerSteps) {
  struct Case {
    const char* name;
    std::vector<UserPassPair> pairs;
    bool tls;
    bool select_bucket;
    std::vector<std::string> listed;
    std::vector<std::string> calls;
    bool fails;
    // Defaults to no error, so the cases that list successfully can omit it.
    Error list_result = Error();  // set: listing the mechanisms fails with it
  };
  // In "two pairs" the credential lookup fails before the client is touched, so no call is
  // recorded. In "only PLAIN offered" the feature is denied, so the sequence ends after
  // authentication with no select.
  const Case cases[] = {
      {"no credentials: no SASL, bucket selected",
       {{"", ""}},
       false,
       true,
       {},
       {"select beer"},
       false},
      {"TLS: PLAIN", {{"u", "p"}}, true, true, {}, {"auth PLAIN", "select beer"}, false},
      {"plain TCP: strongest SCRAM",
       {{"u", "p"}},
       false,
       true,
       {"PLAIN", "SCRAM-SHA1", "SCRAM-SHA512"},
       {"list", "auth SCRAM-SHA512"},
       true},  // the fake's first SCRAM answer is not a challenge
      {"plain TCP, only PLAIN offered",
       {{"u", "p"}},
       false,
       false,
       {"PLAIN"},
       {"list", "auth PLAIN"},
       false},
      {"two pairs", {{"u", "p"}, {"v", "q"}}, false, true, {}, {}, true},
      {"plain TCP, listing unknown to the server: PLAIN",
       {{"u", "p"}},
       false,
       true,
       {},
       {"list", "auth PLAIN", "select beer"},
       false,
       ErrUnknownCommand()},
      {"plain TCP, listing refused: PLAIN",
       {{"u", "p"}},
       false,
       true,
       {},
       {"list", "auth PLAIN", "select beer"},
       false,
       ErrInternalError()},
      {"plain TCP, listing unanswered in time: nothing more",
       {{"u", "p"}},
       false,
       true,
       {},
       {"list"},
       true,
       ErrTimeout()},
  };
  for (const Case& c : cases) {
    FakeAuthClient client;
    client.select_bucket = c.select_bucket;
    client.listed = c.listed;
    client.list_result = c.list_result;
    AuthFunc handler =
        MakeDefaultAuthHandler(std::make_shared<ListProvider>(c.pairs), "beer", c.tls);
    // The deadline is passed through but the fake ignores it.
    Error err = handler(client, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    // A set Error converts to true, which is compared with the case's expected failure flag.
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name << ": " << err.Message();
    EXPECT_EQ(client.calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace nvkitcore
