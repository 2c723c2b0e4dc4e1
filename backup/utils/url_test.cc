#include "backup/utils/url.h"

#include <gtest/gtest.h>

namespace backup::utils {
namespace {

struct ParseCase {
  std::string raw;
  std::string scheme, host, path, query, fragment, text;
  std::string user;  // Userinfo::String(), "" when none
};

TEST(UrlTest, ParsesLikeGo) {
  const ParseCase cases[] = {
      {"http://h:8091", "http", "h:8091", "", "", "", "http://h:8091", ""},
      {"HTTPS://Host", "https", "Host", "", "", "", "https://Host", ""},
      {"http://h/", "http", "h", "/", "", "", "http://h/", ""},
      {"http://h?a=1&b=2", "http", "h", "", "a=1&b=2", "", "http://h?a=1&b=2", ""},
      {"http://h#frag", "http", "h", "", "", "frag", "http://h#frag", ""},
      {"http://u:p%40ss@h", "http", "h", "", "", "", "http://u:p%40ss@h", "u:p%40ss"},
      {"http://[::1]:9000", "http", "[::1]:9000", "", "", "", "http://[::1]:9000", ""},
      {"file:///tmp/a%20b.json", "file", "", "/tmp/a b.json", "", "", "file:///tmp/a%20b.json", ""},
      {"file://data.json", "file", "data.json", "", "", "", "file://data.json", ""},
      {"localhost", "", "", "localhost", "", "", "localhost", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.raw);
    ASSERT_TRUE(u.ok()) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->raw_query, c.query) << c.raw;
    EXPECT_EQ(u->fragment, c.fragment) << c.raw;
    EXPECT_EQ(u->String(), c.text) << c.raw;
    EXPECT_EQ(u->user ? u->user->String() : "", c.user) << c.raw;
  }
}

TEST(UrlTest, OpaqueAndForceQuery) {
  auto u = ParseUrl("host:8091/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "host");
  EXPECT_EQ(u->opaque, "8091/");
  auto q = ParseUrl("http://h?");
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->force_query);
  EXPECT_EQ(q->String(), "http://h?");
}

TEST(UrlTest, RefusesWithGoTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {":8091", "parse \":8091\": missing protocol scheme"},
      {"http://h:abc", "parse \"http://h:abc\": invalid port \":abc\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h%zz", "parse \"http://h%zz\": invalid URL escape \"%zz\""},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://h\n", "parse \"http://h\\n\": net/url: invalid control character in URL"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/%", "parse \"http://h/%\": invalid URL escape \"%\""},
  };
  for (const auto& [raw, text] : cases) {
    auto u = ParseUrl(raw);
    ASSERT_FALSE(u.ok()) << raw;
    EXPECT_EQ(u.error().Message(), text) << raw;
  }
}

TEST(UrlTest, ErrorsNeverShowPasswords) {
  auto u = ParseUrl("http://user:s3cret@h:x");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "parse \"http://user:***@h:x\": invalid port \":x\" after host");
  auto bad = ParseUrl("http://user:s3%zzcret@h");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parse \"http://user:***@h\": net/url: invalid userinfo");
  auto ok = ParseUrl("http://user:s3cret@h");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Redacted(), "http://user:***@h");
  EXPECT_EQ(ok->user->Redacted(), "user:***");
}

TEST(UrlTest, EscapingRoundTrips) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_EQ(*PathUnescape("a+b%20"), "a+b ");
  EXPECT_FALSE(QueryUnescape("%g0").ok());
  EXPECT_EQ(QueryUnescape("%4").error().Message(), "invalid URL escape \"%4\"");
}

TEST(UrlTest, FormKeysInAscendingByteOrder) {
  Values v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("B", "3");
  v.Add("\xc3\xa9", "e");
  v.Add("a", "&");
  EXPECT_EQ(v.Encode(), "B=3&a=x+y&a=%26&b=2&%C3%A9=e");
  EXPECT_EQ(v.Get("a"), "x y");
  v.Set("a", "1");
  EXPECT_EQ(v.Encode(), "B=3&a=1&b=2&%C3%A9=e");
}

TEST(UrlTest, ParseQueryKeepsGoodPairs) {
  auto q = ParseQuery("a=1&b=%zz&c=x+y&a=2&d&e;f=1");
  EXPECT_TRUE(q.error);
  EXPECT_EQ(q.error.Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(q.values.Encode(), "a=1&a=2&c=x+y&d=");
  EXPECT_FALSE(q.values.Has("b"));
}

TEST(UrlTest, QueryOfAUrl) {
  auto u = ParseUrl("norvelle://h1,h2:11210/bucket?certpath=%2Ftmp%2Fca.pem&x=1&x=2");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Query().Get("certpath"), "/tmp/ca.pem");
  EXPECT_EQ(u->Query().GetAll("x")->size(), 2u);
  EXPECT_EQ(u->path, "/bucket");
  EXPECT_EQ(u->host, "h1,h2:11210");
  EXPECT_EQ(u->Hostname(), "h1,h2");
  EXPECT_EQ(u->Port(), "11210");
}

TEST(UrlTest, SplitAndJoinHostPort) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"h:80", "h", "80", ""},
      {"h:", "h", "", ""},
      {"[::1]:80", "::1", "80", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[h]x:1", "", "", "address [h]x:1: missing port in address"},
      {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(hp.ok()) << c.in;
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp.ok()) << c.in;
      EXPECT_EQ(hp.error().Message(), c.error);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "8091"), "[::1]:8091");
  EXPECT_EQ(JoinHostPort("h", "8091"), "h:8091");
}

}  // namespace
}  // namespace backup::utils
