/*
 * Tests the compression and regex filters as chain links. Each is built in front of a recording
 * next link, fed operations, and judged by the operation, datatype, key and value that link
 * recorded, while the other mutation arguments are checked as sent. Table cases cover policy and
 * datatype combinations and decode failures, and regex cases cover key and value matching, UTF-8
 * semantics and bad expressions. A final test drives both filters from four threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/plan/compression_filter.h"
#include "backup/plan/recording_callbacks_for_test.h"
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
  // Defaulted equality lets ElementsAre compare records directly, and the operator below prints a
  // mismatch readably.
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.op << " dt=" << int(s.datatype) << " " << s.key << "=" << s.value;
}

// Every argument but the datatype, key and value is the same in each test
// mutation, so what a filter forwards can be checked for them.
Error Mutate(DataCallbacks& cb, uint8_t datatype, std::string key, std::string value) {
  return cb.Mutation(1, 2, 3, 4, 5, 6, datatype, 7, std::move(key), std::move(value), {});
}

void ExpectOtherArgumentsAsSent(const RecordingCallbacks& next) {
  for (const auto& call : next.Mutations()) {
    EXPECT_EQ(call.seqno, 1u);
    EXPECT_EQ(call.revseqno, 2u);
    EXPECT_EQ(call.cas, 3u);
    EXPECT_EQ(call.flags, 4u);
    EXPECT_EQ(call.expiry, 5u);
    EXPECT_EQ(call.locktime, 6u);
    EXPECT_EQ(call.vbid, 7u);
  }
}

// Checks the fixed mutation arguments first, so every test that reads records through it checks
// them too.
std::vector<Seen> SeenBy(const RecordingCallbacks& next) {
  ExpectOtherArgumentsAsSent(next);
  std::vector<Seen> out;
  for (const auto& call : next.Calls()) {
    out.push_back({RecordingCallbacks::Name(call.op), call.datatype, call.key, call.value});
  }
  return out;
}

// The next link is set before any mutation is sent, as a filter requires.
std::shared_ptr<CompressionFilter> Compression(const std::string& policy,
                                               std::shared_ptr<DataCallbacks> next) {
  auto f = std::make_shared<CompressionFilter>();
  f->Name = "compression";
  f->Policy = policy;
  f->SetNext(std::move(next));
  return f;
}

// The 200 repeated letters make the text encode shorter, which the compression cases rely on and
// the first test asserts.
const std::string kText = std::string(200, 'a') + "{\"name\":\"compressible\"}";

TEST(CompressionFilterTest, MutationsFollowThePolicy) {
  const std::string packed = SnappyEncode(kText);
  ASSERT_LT(packed.size(), kText.size());
  // Under "uncompressed", datatype 0x03 is decoded and only bit 0x02 cleared, leaving 0x01; a
  // value without the bit passes untouched. Under "compressed", 0x01 gains the bit and becomes
  // 0x03. Any other policy word, including empty, passes values unchanged even when the bit is
  // set.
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
    // A fresh recorder per case means each recording holds exactly that case's one call.
    auto next = std::make_shared<RecordingCallbacks>();
    auto f = Compression(c.policy, next);
    EXPECT_FALSE(Mutate(*f, c.datatype, "k", c.in));
    EXPECT_THAT(SeenBy(*next), ElementsAre(c.out)) << c.policy << " " << int(c.datatype);
  }
}

TEST(CompressionFilterTest, UndecodableValueIsRefusedAndNothingForwarded) {
  auto next = std::make_shared<RecordingCallbacks>();
  auto f = Compression("uncompressed", next);
  EXPECT_EQ(Mutate(*f, 0x02, "k", "\xff\xff\xff\xff\xff"), ErrSnappyCorrupt());
  // A length claim beyond the cap is refused before anything is reserved.
  std::string huge = "\x80\x80\x80\x80\x02";  // varint claiming 512 MiB
  EXPECT_EQ(Mutate(*f, 0x02, "k", huge), ErrSnappyTooLarge());
  // Neither refused value reached the next link.
  EXPECT_TRUE(SeenBy(*next).empty());
}

TEST(CompressionFilterTest, OtherOperationsPassUnchanged) {
  const std::string packed = SnappyEncode(kText);
  auto next = std::make_shared<RecordingCallbacks>();
  const Error no = utils::NewError("next says no");
  // Every operation is answered with the same error, so getting it back shows the filter returns
  // the next link's answer unchanged.
  next->AnswerAll(no);
  auto f = Compression("uncompressed", next);
  // The next link's error comes back unchanged.
  EXPECT_EQ(f->Deletion(1, 2, 3, 4, 5, 0x02, 7, "d", packed), no);
  EXPECT_EQ(f->Expiration(1, 2, 3, 4, 5, 0x02, 7, "e", packed), no);
  EXPECT_EQ(f->SnapshotMarker(1, 2, 7), no);
  EXPECT_EQ(f->PersistFailoverLog(7, value::FailoverLog()), no);
  EXPECT_EQ(f->Close(), no);
  EXPECT_THAT(SeenBy(*next),
              ElementsAre(Seen{"Deletion", 0x02, "d", packed},
                          Seen{"Expiration", 0x02, "e", packed}, Seen{"SnapshotMarker", 0, "", ""},
                          Seen{"PersistFailoverLog", 0, "", ""}, Seen{"Close", 0, "", ""}));
}

// EXPECT_TRUE is used because ASSERT_* macros can appear only in functions returning void.
std::shared_ptr<DataFilter> Regex(const std::string& k, const std::string& v,
                                  std::shared_ptr<DataCallbacks> next) {
  auto f = CreateRegexFilter(k, v);
  EXPECT_TRUE(f.ok());
  f.value()->SetNext(std::move(next));
  return f.value();
}

TEST(RegexFilterTest, KeyPrefixForwardsMatchingDocumentsAndDeletions) {
  auto next = std::make_shared<RecordingCallbacks>();
  auto f = Regex("^user::", "", next);
  // Of the three keys, only "user::1" starts with the prefix; "xuser::2" fails the ^ anchor and
  // the empty key matches nothing.
  EXPECT_FALSE(Mutate(*f, 0, "user::1", "{}"));
  EXPECT_FALSE(Mutate(*f, 0, "xuser::2", "{}"));
  EXPECT_FALSE(Mutate(*f, 0, "", "{}"));
  // Deletions and expirations are filtered by key as well, while SnapshotMarker and Close pass
  // untouched.
  EXPECT_FALSE(f->Deletion(1, 2, 3, 4, 5, 0, 7, "user::3", ""));
  EXPECT_FALSE(f->Deletion(1, 2, 3, 4, 5, 0, 7, "other", ""));
  EXPECT_FALSE(f->Expiration(1, 2, 3, 4, 5, 0, 7, "user::4", ""));
  EXPECT_FALSE(f->Expiration(1, 2, 3, 4, 5, 0, 7, "other", ""));
  EXPECT_FALSE(f->SnapshotMarker(1, 2, 7));
  EXPECT_FALSE(f->Close());
  EXPECT_THAT(SeenBy(*next),
              ElementsAre(Seen{"Mutation", 0, "user::1", "{}"}, Seen{"Deletion", 0, "user::3", ""},
                          Seen{"Expiration", 0, "user::4", ""}, Seen{"SnapshotMarker", 0, "", ""},
                          Seen{"Close", 0, "", ""}));
}

TEST(RegexFilterTest, ValueMatchedOnDecompressedTextButForwardedAsReceived) {
  const std::string packed = SnappyEncode(kText);
  auto next = std::make_shared<RecordingCallbacks>();
  // The empty key expression lets every key through, so only the value expression decides here.
  auto f = Regex("", "compressible", next);
  // The packed value is decoded to find the match but forwarded packed, still with datatype 0x03.
  EXPECT_FALSE(Mutate(*f, 0x03, "a", packed));
  EXPECT_FALSE(Mutate(*f, 0x01, "b", kText));
  EXPECT_FALSE(Mutate(*f, 0x01, "c", "no match here"));
  // The value expression does not apply to deletions.
  EXPECT_FALSE(f->Deletion(1, 2, 3, 4, 5, 0, 7, "d", "no match"));
  // An undecodable value with bit 0x02 cannot be matched, so the codec's error comes back and
  // nothing is forwarded.
  EXPECT_EQ(Mutate(*f, 0x02, "e", "\xff\xff\xff"), ErrSnappyCorrupt());
  EXPECT_THAT(SeenBy(*next),
              ElementsAre(Seen{"Mutation", 0x03, "a", packed}, Seen{"Mutation", 0x01, "b", kText},
                          Seen{"Deletion", 0, "d", "no match"}));
}

TEST(RegexFilterTest, ExpressionsAreUtf8AndUnanchored) {
  auto next = std::make_shared<RecordingCallbacks>();
  // "." is one character: a two-byte UTF-8 "é" matches a single dot.
  auto f = Regex("^caf.$", "", next);
  EXPECT_FALSE(Mutate(*f, 0, "caf\xC3\xA9", ""));
  EXPECT_FALSE(Mutate(*f, 0, "cafe", ""));
  // "cafes" has one character too many for ^caf.$, so it is dropped.
  EXPECT_FALSE(Mutate(*f, 0, "cafes", ""));
  EXPECT_THAT(SeenBy(*next),
              ElementsAre(Seen{"Mutation", 0, "caf\xC3\xA9", ""}, Seen{"Mutation", 0, "cafe", ""}));
}

TEST(RegexFilterTest, BadExpressionsAreRefused) {
  // An unclosed class and a repeat whose minimum exceeds its maximum are refused.
  EXPECT_FALSE(CreateRegexFilter("[", "").ok());
  EXPECT_FALSE(CreateRegexFilter("", "a{2,1}").ok());
  // Empty expressions are accepted, and the filter is named "regex".
  auto ok = CreateRegexFilter("", "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(dynamic_cast<RegexFilter&>(*ok.value()).Name, "regex");
}

// The filters are called from the source's threads at once.
TEST(FilterChainTest, ConcurrentDocumentsThroughBothFilters) {
  const std::string packed = SnappyEncode(kText);
  auto next = std::make_shared<RecordingCallbacks>();
  auto compression = Compression("uncompressed", next);
  // The chain runs regex, then compression, then the recorder.
  auto regex = Regex("^keep", "compressible", compression);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; the rest by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd i give "keep" keys, so 100 per thread pass the regex and 4 × 100 = 400 reach the
        // recorder.
        std::string key = (i % 2 ? "keep" : "drop") + std::to_string(t);
        EXPECT_FALSE(Mutate(*regex, 0x02, key, packed));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto seen = SeenBy(*next);
  ASSERT_EQ(seen.size(), 400u);
  for (const auto& s : seen) {
    // Each kept value was decoded by the uncompressed policy, clearing 0x02 to give datatype 0.
    EXPECT_EQ(s.datatype, 0);
    EXPECT_EQ(s.value, kText);
  }
}

}  // namespace
}  // namespace backup::plan
