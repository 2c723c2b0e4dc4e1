/*
 * Tests ScramClient against two published exchanges with fixed nonces, then checks refusal of a
 * wrong, missing or undecodable server signature, of a server final message before any proof, and
 * of malformed first messages. It also checks escaping of the user name and that an unset nonce is
 * random.
 */
#include "nvkitcore/sasl_scram.h"

#include <gtest/gtest.h>

namespace nvkitcore {
namespace {

// One complete exchange: the fixed client nonce and the four messages as they should appear on the
// wire.
struct ScramVector {
  const char* name;
  ScramHash hash;
  const char* nonce;
  const char* client_first;
  const char* server_first;
  const char* client_final;
  const char* server_final;
};

// RFC 5802 section 5 (SHA-1) and RFC 7677 section 3 (SHA-256): user "user", password "pencil".
const ScramVector kVectors[] = {
    {"rfc5802", ScramHash::kSha1, "fyko+d2lbbFgONRv9qkxdawL",
     "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"rfc7677", ScramHash::kSha256, "rOprNGfwEbeRWgbNEkqO", "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+"
     "Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

// The fixed nonce makes every message deterministic. An empty Error converts to false, so
// EXPECT_FALSE means the server signature was accepted.
TEST(ScramClientTest, PublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    ScramClient client(v.hash, "user", "pencil", v.nonce);
    EXPECT_EQ(client.ClientFirst(), v.client_first);
    auto final_msg = client.ClientFinal(v.server_first);
    ASSERT_TRUE(final_msg.ok());
    EXPECT_EQ(*final_msg, v.client_final);
    EXPECT_FALSE(client.VerifyServerFinal(v.server_final));
  }
}

// The SHA-1 vector's signature is used against a SHA-256 exchange and is refused on length alone.
// "e=" carries no "v" attribute, and "*" is outside the base64 alphabet.
TEST(ScramClientTest, ForgedServerSignatureIsRefused) {
  const auto& v = kVectors[1];
  ScramClient client(v.hash, "user", "pencil", v.nonce);
  ASSERT_TRUE(client.ClientFinal(v.server_first).ok());
  EXPECT_TRUE(client.VerifyServerFinal("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=").Is(ErrScramProtocol()));
  EXPECT_TRUE(client.VerifyServerFinal("e=other-error").Is(ErrScramProtocol()));
  EXPECT_TRUE(client.VerifyServerFinal("v=not*base64").Is(ErrScramProtocol()));
}

// No ClientFinal has run, so the expected signature is empty and even a well-formed message is
// refused.
TEST(ScramClientTest, ServerFinalBeforeProofIsRefused) {
  ScramClient client(ScramHash::kSha1, "user", "pencil", "abc");
  EXPECT_TRUE(client.VerifyServerFinal(kVectors[0].server_final).Is(ErrScramProtocol()));
}

// Each case uses the nonce "abc", so "abcdef" is the only valid server nonce. The twenty-digit
// count is refused while it is being parsed, before it can overflow. The empty message has no "r"
// attribute.
TEST(ScramClientTest, MalformedServerFirstIsRefused) {
  const char* cases[] = {
      "r=other-nonce,s=QSXCR+Q6sek8bf92,i=4096",  // does not extend our nonce
      "r=abc,s=QSXCR+Q6sek8bf92,i=4096",          // our nonce unextended
      "r=abcdef,i=4096",                          // no salt
      "r=abcdef,s=QSXCR+Q6sek8bf92",              // no iteration count
      "r=abcdef,s=QSXCR+Q6sek8bf92,i=0",
      "r=abcdef,s=QSXCR+Q6sek8bf92,i=12x",
      "r=abcdef,s=QSXCR+Q6sek8bf92,i=99999999999999999999",
      "r=abcdef,s=QSXCR+Q6sek8bf92,i=1000001",  // more rounds than a client will hash
      "r=abcdef,s=***,i=4096",
      "",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    ScramClient client(ScramHash::kSha256, "user", "pencil", "abc");
    auto r = client.ClientFinal(c);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrScramProtocol()));
  }
}

// Without a nonce each client draws its own 24 random bytes, which show as 32 base64 characters
// after the escaped name.
TEST(ScramClientTest, UserNameIsEscapedAndNonceIsRandom) {
  ScramClient a(ScramHash::kSha512, "a=b,c", "pw");
  ScramClient b(ScramHash::kSha512, "a=b,c", "pw");
  EXPECT_EQ(a.ClientFirst().rfind("n,,n=a=3Db=2Cc,r=", 0), 0u);
  EXPECT_NE(a.ClientFirst(), b.ClientFirst());
  EXPECT_EQ(a.ClientFirst().size(), std::string("n,,n=a=3Db=2Cc,r=").size() + 32);
}

}  // namespace
}  // namespace nvkitcore
