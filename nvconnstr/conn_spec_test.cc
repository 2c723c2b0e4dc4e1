/*
 * Table tests for Parse and ConnSpec::String. Accepted texts are checked field by field, and
 * refused texts against their exact error message. String is checked on hand-built specs and on
 * texts that must survive a parse and rebuild unchanged.
 */
#include "nvconnstr/conn_spec.h"

#include <gtest/gtest.h>

#include "nvconnstr/resolve.h"

namespace nvconnstr {
namespace {

struct ParseCase {
  std::string text;
  std::string scheme;
  std::vector<Address> addresses;
  std::string bucket;
  std::optional<OptionMap> options;
};

TEST(ParseTest, Accepted) {
  // Cases cover "," and ";" separators, bracketed IPv6 hosts whose %25 stays undecoded, ignored
  // user info, "+" decoding to a space in the bucket, repeated and valueless options, and the
  // int64 port limit.
  const std::vector<ParseCase> cases = {
      {"norvelle://h1,h2;h3:11210/travel?kv_pool_size=2",
       "norvelle",
       {{"h1", -1}, {"h2", -1}, {"h3", 11210}},
       "travel",
       OptionMap{{"kv_pool_size", {"2"}}}},
      {"norvelle://[::1]:11210", "norvelle", {{"[::1]", 11210}}, "", std::nullopt},
      {"norvelles://[fe80::1%25eth0],[::2]",
       "norvelles",
       {{"[fe80::1%25eth0]", -1}, {"[::2]", -1}},
       "",
       std::nullopt},
      {"host:abc", "", {{"host", -1}, {"abc", -1}}, "", std::nullopt},
      {"norvelle://user:secret@h:11210/b", "norvelle", {{"h", 11210}}, "b", std::nullopt},
      {"norvelle://user@h", "norvelle", {{"h", -1}}, "", std::nullopt},
      {"http://h/b%2Bc", "http", {{"h", -1}}, "b+c", std::nullopt},
      {"http://h/b+c", "http", {{"h", -1}}, "b c", std::nullopt},
      {"h?x=1&x=2;y", "", {{"h", -1}}, "", OptionMap{{"x", {"1", "2"}}, {"y", {""}}}},
      {"h?a=%41&b=c=d&&", "", {{"h", -1}}, "", OptionMap{{"a", {"A"}}, {"b", {"c=d"}}}},
      {"h?", "", {{"h", -1}}, "", std::nullopt},
      {"h?&", "", {{"h", -1}}, "", OptionMap{}},
      {"", "", {}, "", std::nullopt},
      {"norvelles://", "norvelles", {}, "", std::nullopt},
      {"h:0", "", {{"h", 0}}, "", std::nullopt},
      {"h:", "", {{"h", -1}}, "", std::nullopt},
      {"h:007", "", {{"h", 7}}, "", std::nullopt},
      {"h1,,h2;", "", {{"h1", -1}, {"h2", -1}}, "", std::nullopt},
      {"norvelle:///b", "norvelle", {}, "b", std::nullopt},
      // The scheme group is greedy: the last "://" on the line ends it.
      {"http://x://h", "http://x", {}, "", std::nullopt},
      // Bytes above 0x7f are single characters, not UTF-8.
      {"h\xe9\xff:1", "", {{"h\xe9\xff", 1}}, "", std::nullopt},
      {"h:9223372036854775807", "", {{"h", 9223372036854775807}}, "", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.scheme == "http://x") {
      // "http://x" is not a known scheme, so this text is refused.
      EXPECT_EQ(Parse(c.text).error().Message(), "bad scheme");
      continue;
    }
    auto spec = Parse(c.text);
    ASSERT_TRUE(spec.ok()) << spec.error().Message();
    EXPECT_EQ(spec->Scheme, c.scheme);
    EXPECT_EQ(spec->Addresses, c.addresses);
    EXPECT_EQ(spec->Bucket, c.bucket);
    EXPECT_EQ(spec->Options, c.options);
  }
}

TEST(ParseTest, Refused) {
  // Each message comes from the first part that fails, in Parse's order: scheme, ports, bucket,
  // options; in "%=1" the name's lone "%" is the bad escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h", "bad scheme"},
      {"NORVELLE://h", "bad scheme"},
      {"otherdb://h", "bad scheme"},
      {"h:99999999999999999999",
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"h/b%zz", "invalid URL escape \"%zz\""},
      {"h/b%2", "invalid URL escape \"%2\""},
      {"h?a=%g1", "invalid URL escape \"%g1\""},
      {"h?%=1", "invalid URL escape \"%\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto spec = Parse(text);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().Message(), want);
  }
}

TEST(ConnSpecStringTest, Rebuilds) {
  ConnSpec spec;
  spec.Scheme = "norvelle";
  spec.Addresses = {{"h1", -1}, {"h2", 11210}};
  spec.Bucket = "b";
  // Names are inserted out of order to show that String sorts them: b before a becomes a=1&b=2.
  spec.Options = OptionMap{{"b", {"2"}}, {"a", {"1"}}};
  EXPECT_EQ(spec.String(), "norvelle://h1,h2:11210/b?a=1&b=2");

  ConnSpec other;
  other.Addresses = {{"h", 0}};
  other.Bucket = "a b/c";  // written as stored
  // A space in a name becomes "+", while "&" and "=" in values are percent-escaped; each value of
  // the repeated name is written as its own pair.
  other.Options = OptionMap{{"k y", {"v&1", "="}}};
  EXPECT_EQ(other.String(), "h:0/a b/c?k+y=v%261&k+y=%3D");

  ConnSpec empty_options;
  empty_options.Addresses = {{"h", -1}};
  // A present but empty map writes no "?".
  empty_options.Options = OptionMap{};
  EXPECT_EQ(empty_options.String(), "h");
}

TEST(ConnSpecStringTest, RoundTrip) {
  // These round-trip only because their names are already sorted and their escaping matches
  // QueryEscape's, e.g. "+" decodes to a space and is written back as "+".
  for (std::string text : {"norvelle://h1,h2:11210/b?a=1&a=2&b=%3D", "http://[::1]:8091",
                           "norvelles://h?certpath=%2Ftmp%2Fca+1.pem"}) {
    auto spec = Parse(text);
    ASSERT_TRUE(spec.ok());
    EXPECT_EQ(spec->String(), text);
  }
}

}  // namespace
}  // namespace nvconnstr
