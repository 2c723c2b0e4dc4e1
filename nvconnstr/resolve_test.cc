/*
 * Checks Resolve against a fake SRV resolver that answers from a table keyed by the full query
 * name and records every query it receives. The accepted cases compare the KV and HTTP host lists,
 * flattened to text, and the SSL flag. The refused cases compare exact error texts. The SRV cases
 * check that a lone host without a port under a KV scheme is replaced by its records, and that
 * every other form of input makes no look-up at all.
 */
#include "nvconnstr/resolve.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace nvconnstr {
namespace {

using backup::utils::NewError;
using backup::utils::Result;

// Answers SRV look-ups from a table and remembers what it was asked.
class FakeSrvResolver final : public SrvResolver {
 public:
  // Keyed by the assembled "_<service>._<proto>.<name>" text. A missing key yields an error and an
  // empty vector yields an empty answer, so both fallback paths of Resolve can be reached.
  std::map<std::string, std::vector<SrvRecord>> records;
  // Mutable because the interface makes LookupSrv const; tests read it to see which queries
  // Resolve made.
  mutable std::vector<std::string> asked;

  Result<std::vector<SrvRecord>> LookupSrv(std::string_view service, std::string_view proto,
                                           std::string_view name) const override {
    std::string query =
        "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
    asked.push_back(query);
    auto it = records.find(query);
    // The wording matches what the glibc resolver reports for a failed query.
    if (it == records.end()) return NewError("lookup " + query + ": no such host");
    return it->second;
  }
};

// Joins "host:port" pairs with commas, so an empty list gives "" and {{"h",11210},{"g",8091}}
// gives "h:11210,g:8091". Host text is copied as stored, which is why the IPv6 case expects
// "[::1]:12000".
std::string Hosts(const std::vector<Address>& hosts) {
  std::string out;
  for (const Address& a : hosts) {
    if (!out.empty()) out += ",";
    out += a.Host + ":" + std::to_string(a.Port);
  }
  return out;
}

// One accepted input with its expected KV list, HTTP list (both as Hosts text) and SSL flag.
struct ResolveCase {
  std::string text;
  std::string memd;
  std::string http;
  bool ssl;
};

TEST(ResolveTest, Accepted) {
  // The table shows the port rules. No scheme, or http with port 8091 or no port, yields both
  // lists. Any other port under http yields only an HTTP host. A TLS scheme never yields HTTP
  // hosts. Under norvelle, only port 11210 (or no port) also adds an HTTP host on 8091.
  const std::vector<ResolveCase> cases = {
      {"norvelle://h1,h2;h3:11210/travel?kv_pool_size=2", "h1:11210,h2:11210,h3:11210",
       "h1:8091,h2:8091,h3:8091", false},
      {"", "127.0.0.1:11210", "127.0.0.1:8091", false},
      {"norvelle://", "127.0.0.1:11210", "127.0.0.1:8091", false},
      {"http://", "127.0.0.1:11210", "127.0.0.1:8091", false},
      {"norvelles://", "127.0.0.1:11207", "", true},
      {"http://h:9000", "", "h:9000", false},
      {"http://h:8091", "h:11210", "h:8091", false},
      {"http://h", "h:11210", "h:8091", false},
      {"http://h:11210", "", "h:11210", false},
      {"norvelles://h:11207", "h:11207", "", true},
      {"norvelles://h", "h:11207", "", true},
      {"norvelles://h:11210", "h:11210", "", true},
      {"norvelle://h:11207", "h:11207", "", false},
      {"norvelle://h:11210", "h:11210", "h:8091", false},
      {"h:0", "h:11210", "h:8091", false},
      {"h:8091", "h:11210", "h:8091", false},
      {"h", "h:11210", "h:8091", false},
      {"norvelle://[::1]:12000", "[::1]:12000", "", false},
      {"norvelle://nosrv", "nosrv:11210", "nosrv:8091", false},
      {"norvelle://empty", "empty:11210", "empty:8091", false},
  };
  // "nosrv" has no entry, so its look-up fails. "empty" maps to an empty list. Both must fall back
  // to the host itself with default ports.
  FakeSrvResolver resolver;
  resolver.records["_norvelle._tcp.empty"] = {};
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = Parse(c.text);
    // An ASSERT inside the loop ends the whole test, so later cases are skipped once one fails to
    // parse.
    ASSERT_TRUE(spec.ok());
    auto resolved = Resolve(*spec, resolver);
    ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
    EXPECT_EQ(Hosts(resolved->MemdHosts), c.memd);
    EXPECT_EQ(Hosts(resolved->HttpHosts), c.http);
    EXPECT_EQ(resolved->UseSsl, c.ssl);
  }
}

TEST(ResolveTest, CopiesBucketAndOptions) {
  FakeSrvResolver resolver;
  // "%20" in the bucket is decoded to a space, and the repeated key "a" is gathered into one entry
  // holding both values in order.
  auto resolved = Resolve(*Parse("norvelle://h1,h2/my%20b?a=1&a=2"), resolver);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->Bucket, "my b");
  EXPECT_EQ(resolved->Options, (OptionMap{{"a", {"1", "2"}}}));
  EXPECT_TRUE(resolver.asked.empty());  // two hosts: no SRV look-up
}

TEST(ResolveTest, Refused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"h:9000", "Ambiguous port without scheme"},
      {"h1,h2:11210", "Ambiguous port without scheme"},
      {"norvelle://h:8091",
       "norvelle://host:8091 not supported for norvelle:// scheme. Use norvelle://host"},
      {"norvelles://h,g:8091",
       "norvelle://host:8091 not supported for norvelle:// scheme. Use norvelle://host"},
  };
  FakeSrvResolver resolver;
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto spec = Parse(text);
    ASSERT_TRUE(spec.ok());
    auto resolved = Resolve(*spec, resolver);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().Message(), want);
  }
  // Built by hand rather than through Parse, with a scheme outside the accepted set, to reach the
  // "bad scheme" refusal.
  ConnSpec bad;
  bad.Scheme = "https";
  EXPECT_EQ(Resolve(bad, resolver).error().Message(), "bad scheme");
}

TEST(ResolveTest, SrvRecordsReplaceTheHost) {
  FakeSrvResolver resolver;
  // The fake returns records unsorted, so the expectation keeps n2 before n1, along with the
  // trailing dots and the record ports as given.
  resolver.records["_norvelle._tcp.cluster.example"] = {{"n2.example.", 11210, 0, 0},
                                                        {"n1.example.", 12000, 0, 0}};
  resolver.records["_norvelles._tcp.cluster.example"] = {{"s1.example.", 11207, 0, 0}};
  auto plain = Resolve(*Parse("norvelle://cluster.example/b"), resolver);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(Hosts(plain->MemdHosts), "n2.example.:11210,n1.example.:12000");
  // Hosts found through SRV produce no HTTP management hosts.
  EXPECT_TRUE(plain->HttpHosts.empty());
  EXPECT_EQ(plain->Bucket, "b");
  auto tls = Resolve(*Parse("norvelles://cluster.example"), resolver);
  ASSERT_TRUE(tls.ok());
  EXPECT_EQ(Hosts(tls->MemdHosts), "s1.example.:11207");
  EXPECT_TRUE(tls->UseSsl);

  // Only a lone host without a port under a KV scheme is looked up.
  resolver.asked.clear();
  ASSERT_TRUE(Resolve(*Parse("norvelle://cluster.example:11210"), resolver).ok());
  ASSERT_TRUE(Resolve(*Parse("http://cluster.example"), resolver).ok());
  ASSERT_TRUE(Resolve(*Parse("cluster.example"), resolver).ok());
  ASSERT_TRUE(Resolve(*Parse("norvelle://cluster.example:0"), resolver).ok());
  EXPECT_TRUE(resolver.asked.empty());
}

}  // namespace
}  // namespace nvconnstr
