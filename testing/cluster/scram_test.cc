/*
 * Checks ScramServer against the RFC exchanges, then against tampered proofs, nonces, users and
 * channel-binding headers, and checks the Base64 helpers it relies on. Each exchange gets a fresh
 * server, because one object serves one Start then Finish pair. Salt and server nonce are injected
 * so the server-first message is fixed.
 */
#include "testing/cluster/scram.h"

#include <gtest/gtest.h>

namespace testcluster {
namespace {

// One recorded exchange. The salt stays in Base64 as it appears in server-first and is decoded to
// raw bytes before it reaches the constructor.
struct Vector {
  const char* name;
  ScramHash hash;
  const char* salt_b64;
  const char* server_nonce;
  const char* client_first;
  const char* server_first;
  const char* client_final;
  const char* server_final;
};

// RFC 5802 section 5 (SHA-1) and RFC 7677 section 3 (SHA-256): user "user",
// password "pencil", 4096 iterations.
const Vector kVectors[] = {
    {"rfc5802", ScramHash::kSha1, "QSXCR+Q6sek8bf92", "3rfcNHYJY1ZVvWVs7j",
     "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"rfc7677", ScramHash::kSha256, "W22ZaJ0SNY7soEsUEjb6gQ==", "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
     "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

// Password lookup that knows only the user "user"; any other name yields no password.
ScramServer::PasswordLookup Pencil() {
  return [](std::string_view user) -> std::optional<std::string> {
    if (user == "user") return std::string("pencil");
    return std::nullopt;
  };
}

TEST(ScramTest, RfcExchangeVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    ScramServer s(v.hash, Pencil(), 4096, *Base64Decode(v.salt_b64), v.server_nonce);
    auto first = s.Start(v.client_first);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, v.server_first);
    auto fin = s.Finish(v.client_final);
    ASSERT_TRUE(fin);
    EXPECT_EQ(*fin, v.server_final);
    EXPECT_EQ(s.User(), "user");
  }
}

TEST(ScramTest, RefusesWrongProofsNoncesAndUsers) {
  const Vector& v = kVectors[0];
  struct Case {
    const char* name;
    const char* client_first;
    std::string client_final;
  } cases[] = {
      {"bad proof", v.client_first,
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {"other nonce", v.client_first,
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawLXXXX,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts="},
      {"unknown user", "n,,n=nobody,r=fyko+d2lbbFgONRv9qkxdawL", v.client_final},
      {"wrong binding", v.client_first,
       "c=eSws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScramServer s(v.hash, Pencil(), 4096, *Base64Decode(v.salt_b64), v.server_nonce);
    // Start must succeed even for the unknown user; the refusal is expected only from Finish.
    ASSERT_TRUE(s.Start(c.client_first));
    EXPECT_FALSE(s.Finish(c.client_final));
  }
  ScramServer s(v.hash, Pencil(), 4096);
  // A client-first header other than "n", a message with no n= field, and Finish with no prior
  // Start must all be refused.
  EXPECT_FALSE(s.Start("p=tls-unique,,n=user,r=x"));
  EXPECT_FALSE(s.Start("n,,r=x"));
  EXPECT_FALSE(s.Finish("c=biws,r=x,p=AAAA"));  // before Start
}

TEST(ScramTest, Base64RoundTrip) {
  // Lengths zero to four cover every padding case, and the three-byte string needs its explicit
  // length to keep the leading NUL.
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_FALSE(Base64Decode("abc"));
}

}  // namespace
}  // namespace testcluster
