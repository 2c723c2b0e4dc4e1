#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/plan/compression_filter.h"
#include "backup/plan/regex_filter.h"
#include "backup/plan/snappy_codec.h"

namespace backup::plan {
namespace {

using ::testing::ElementsAre;
using utils::Error;

// What reached the next link.
struct Seen {
  std::string op;
  uint8_t datatype;
  std::string key;
  std::string value;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.op << " dt=" << int(s.datatype) << " " << s.key << "=" << s.value;
}

class Recording : public DataCallbacks {
 public:
  Error Close() override { return Add({"Close", 0, "", ""}); }
  Error Deletion(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t dt, uint16_t,
                 std::string key, std::string value) override {
    return Add({"Deletion", dt, key, value});
  }
  Error Expiration(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t dt, uint16_t,
                   std::string key, std::string value) override {
    return Add({"Expiration", dt, key, value});
  }
  Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags, uint32_t expiry,
                 uint32_t locktime, uint8_t dt, uint16_t vbid, std::string key,
                 std::string value) override {
    // Every other argument is forwarded as received.
    EXPECT_EQ(seqno, 1u);
    EXPECT_EQ(revseqno, 2u);
    EXPECT_EQ(cas, 3u);
    EXPECT_EQ(flags, 4u);
    EXPECT_EQ(expiry, 5u);
    EXPECT_EQ(locktime, 6u);
    EXPECT_EQ(vbid, 7u);
    return Add({"Mutation", dt, key, value});
  }
  Error PersistFailoverLog(uint16_t, const value::FailoverLog&) override {
    return Add({"Log", 0, "", ""});
  }
  Error SnapshotMarker(uint64_t, uint64_t, uint16_t) override {
    return Add({"Snapshot", 0, "", ""});
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  Error answer;

 private:
  Error Add(Seen s) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(s));
    return answer;
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
};

Error Mutate(DataCallbacks& cb, uint8_t datatype, std::string key, std::string value) {
  return cb.Mutation(1, 2, 3, 4, 5, 6, datatype, 7, std::move(key), std::move(value));
}

std::shared_ptr<CompressionFilter> Compression(const std::string& policy,
                                               std::shared_ptr<DataCallbacks> next) {
  auto f = std::make_shared<CompressionFilter>();
  f->Name = "compression";
  f->Policy = policy;
  f->SetNext(std::move(next));
  return f;
}

const std::string kText = std::string(200, 'a') + "{\"name\":\"compressible\"}";

TEST(CompressionFilterTest, MutationsFollowThePolicy) {
  const std::string packed = SnappyEncode(kText);
  ASSERT_LT(packed.size(), kText.size());
  struct Case {
    const char* policy;
    uint8_t datatype;
    std::string in;
    Seen out;
  } cases[] = {
      {"uncompressed", 0x03, packed, {"Mutation", 0x01, "k", kText}},
      {"uncompressed", 0x02, packed, {"Mutation", 0x00, "k", kText}},
      {"uncompressed", 0x01, kText, {"Mutation", 0x01, "k", kText}},
      {"compressed", 0x01, kText, {"Mutation", 0x03, "k", packed}},
      {"compressed", 0x03, packed, {"Mutation", 0x03, "k", packed}},
      // Incompressible and empty values are not made longer.
      {"compressed", 0x00, "xyz", {"Mutation", 0x00, "k", "xyz"}},
      {"compressed", 0x00, "", {"Mutation", 0x00, "k", ""}},
      {"other", 0x02, packed, {"Mutation", 0x02, "k", packed}},
      {"other", 0x00, kText, {"Mutation", 0x00, "k", kText}},
      {"", 0x02, packed, {"Mutation", 0x02, "k", packed}},
  };
  for (const auto& c : cases) {
    auto next = std::make_shared<Recording>();
    auto f = Compression(c.policy, next);
    EXPECT_FALSE(Mutate(*f, c.datatype, "k", c.in));
    EXPECT_THAT(next->seen(), ElementsAre(c.out)) << c.policy << " " << int(c.datatype);
  }
}

TEST(CompressionFilterTest, UndecodableValueIsRefusedAndNothingForwarded) {
  auto next = std::make_shared<Recording>();
  auto f = Compression("uncompressed", next);
  EXPECT_EQ(Mutate(*f, 0x02, "k", "\xff\xff\xff\xff\xff"), ErrSnappyCorrupt());
  // A length claim beyond the cap is refused before anything is reserved.
  std::string huge = "\x80\x80\x80\x80\x02";  // varint claiming 512 MiB
  EXPECT_EQ(Mutate(*f, 0x02, "k", huge), ErrSnappyTooLarge());
  EXPECT_TRUE(next->seen().empty());
}

TEST(CompressionFilterTest, OtherOperationsPassUnchanged) {
  const std::string packed = SnappyEncode(kText);
  auto next = std::make_shared<Recording>();
  next->answer = utils::NewError("next says no");
  auto f = Compression("uncompressed", next);
  // The next link's error comes back unchanged.
  EXPECT_EQ(f->Deletion(1, 2, 3, 4, 5, 0x02, 7, "d", packed), next->answer);
  EXPECT_EQ(f->Expiration(1, 2, 3, 4, 5, 0x02, 7, "e", packed), next->answer);
  EXPECT_EQ(f->SnapshotMarker(1, 2, 7), next->answer);
  EXPECT_EQ(f->PersistFailoverLog(7, value::FailoverLog()), next->answer);
  EXPECT_EQ(f->Close(), next->answer);
  EXPECT_THAT(
      next->seen(),
      ElementsAre(Seen{"Deletion", 0x02, "d", packed}, Seen{"Expiration", 0x02, "e", packed},
                  Seen{"Snapshot", 0, "", ""}, Seen{"Log", 0, "", ""}, Seen{"Close", 0, "", ""}));
}

std::shared_ptr<DataFilter> Regex(const std::string& k, const std::string& v,
                                  std::shared_ptr<DataCallbacks> next) {
  auto f = CreateRegexFilter(k, v);
  EXPECT_TRUE(f.ok());
  f.value()->SetNext(std::move(next));
  return f.value();
}

TEST(RegexFilterTest, KeyPrefixForwardsMatchingDocumentsAndDeletions) {
  auto next = std::make_shared<Recording>();
  auto f = Regex("^user::", "", next);
  EXPECT_FALSE(Mutate(*f, 0, "user::1", "{}"));
  EXPECT_FALSE(Mutate(*f, 0, "xuser::2", "{}"));
  EXPECT_FALSE(Mutate(*f, 0, "", "{}"));
  EXPECT_FALSE(f->Deletion(1, 2, 3, 4, 5, 0, 7, "user::3", ""));
  EXPECT_FALSE(f->Deletion(1, 2, 3, 4, 5, 0, 7, "other", ""));
  EXPECT_FALSE(f->Expiration(1, 2, 3, 4, 5, 0, 7, "user::4", ""));
  EXPECT_FALSE(f->Expiration(1, 2, 3, 4, 5, 0, 7, "other", ""));
  EXPECT_FALSE(f->SnapshotMarker(1, 2, 7));
  EXPECT_FALSE(f->Close());
  EXPECT_THAT(next->seen(),
              ElementsAre(Seen{"Mutation", 0, "user::1", "{}"}, Seen{"Deletion", 0, "user::3", ""},
                          Seen{"Expiration", 0, "user::4", ""}, Seen{"Snapshot", 0, "", ""},
                          Seen{"Close", 0, "", ""}));
}

TEST(RegexFilterTest, ValueMatchedOnDecompressedTextButForwardedAsReceived) {
  const std::string packed = SnappyEncode(kText);
  auto next = std::make_shared<Recording>();
  auto f = Regex("", "compressible", next);
  EXPECT_FALSE(Mutate(*f, 0x03, "a", packed));
  EXPECT_FALSE(Mutate(*f, 0x01, "b", kText));
  EXPECT_FALSE(Mutate(*f, 0x01, "c", "no match here"));
  // The value expression does not apply to deletions.
  EXPECT_FALSE(f->Deletion(1, 2, 3, 4, 5, 0, 7, "d", "no match"));
  EXPECT_EQ(Mutate(*f, 0x02, "e", "\xff\xff\xff"), ErrSnappyCorrupt());
  EXPECT_THAT(next->seen(),
              ElementsAre(Seen{"Mutation", 0x03, "a", packed}, Seen{"Mutation", 0x01, "b", kText},
                          Seen{"Deletion", 0, "d", "no match"}));
}

TEST(RegexFilterTest, ExpressionsAreUtf8AndUnanchored) {
  auto next = std::make_shared<Recording>();
  // "." is one character: a two-byte UTF-8 "é" matches a single dot.
  auto f = Regex("^caf.$", "", next);
  EXPECT_FALSE(Mutate(*f, 0, "caf\xC3\xA9", ""));
  EXPECT_FALSE(Mutate(*f, 0, "cafe", ""));
  EXPECT_FALSE(Mutate(*f, 0, "cafes", ""));
  EXPECT_THAT(next->seen(),
              ElementsAre(Seen{"Mutation", 0, "caf\xC3\xA9", ""}, Seen{"Mutation", 0, "cafe", ""}));
}

TEST(RegexFilterTest, BadExpressionsAreRefused) {
  EXPECT_FALSE(CreateRegexFilter("[", "").ok());
  EXPECT_FALSE(CreateRegexFilter("", "a{2,1}").ok());
  auto ok = CreateRegexFilter("", "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(dynamic_cast<RegexFilter&>(*ok.value()).Name, "regex");
}

// The filters are called from the source's threads at once.
TEST(FilterChainTest, ConcurrentDocumentsThroughBothFilters) {
  const std::string packed = SnappyEncode(kText);
  auto next = std::make_shared<Recording>();
  auto compression = Compression("uncompressed", next);
  auto regex = Regex("^keep", "compressible", compression);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string key = (i % 2 ? "keep" : "drop") + std::to_string(t);
        EXPECT_FALSE(Mutate(*regex, 0x02, key, packed));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto seen = next->seen();
  ASSERT_EQ(seen.size(), 400u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.datatype, 0);
    EXPECT_EQ(s.value, kText);
  }
}

}  // namespace
}  // namespace backup::plan
