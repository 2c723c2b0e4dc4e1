/*
 * Exercises ParseKvErrorMap, CalculateRetryDelay and KvErrorMapPtr on small inline inputs. The
 * parsing tests check that each field lands in its member and that keys keep only their low 16
 * bits. They also check that one bad key fails the whole parse with the expected message. The
 * delay tests walk each strategy over successive retry counts. The holder test checks the refusal
 * of nil with its log line and the ordering by revision.
 */
#include "nvkitcore/kv_error_map.h"

#include <gtest/gtest.h>

#include "nvkitcore/capturing_logger_for_test.h"

namespace nvkitcore {
namespace {

using std::chrono::milliseconds;

// "unknown" checks that unrecognised members are ignored; "7":{} checks that an empty entry still
// gets its key with default fields.
TEST(KvErrorMapTest, ParsesHexStatusNamesAndEveryField) {
  auto map = ParseKvErrorMap(R"({"version":1,"revision":4,"unknown":true,"errors":{
    "86":{"name":"ETMPFAIL","desc":"temporary","attrs":["temp","auto-retry"],
          "retry":{"strategy":"exponential","interval":2,"after":5,"ceil":100,"max-duration":1000}},
    "cc":{"name":"X","desc":"y"},
    "7":{}}})");
  ASSERT_TRUE(map.ok()) << map.error().Message();
  EXPECT_EQ(map->Version, 1);
  EXPECT_EQ(map->Revision, 4);
  ASSERT_EQ(map->Errors.size(), 3u);
  const KvErrorMapError& tmp = map->Errors.at(0x86);
  EXPECT_EQ(tmp.Name, "ETMPFAIL");
  EXPECT_EQ(tmp.Description, "temporary");
  EXPECT_EQ(tmp.Attributes, (std::vector<std::string>{"temp", "auto-retry"}));
  EXPECT_TRUE(tmp.HasAttribute("auto-retry"));
  EXPECT_EQ(tmp.Retry.Strategy, "exponential");
  EXPECT_EQ(tmp.Retry.Interval, 2);
  EXPECT_EQ(tmp.Retry.After, 5);
  EXPECT_EQ(tmp.Retry.Ceil, 100);
  EXPECT_EQ(tmp.Retry.MaxDuration, 1000);
  EXPECT_EQ(map->Errors.at(0xcc).Name, "X");
  EXPECT_TRUE(map->Errors.at(0x07).Attributes.empty());
}

TEST(KvErrorMapTest, StatusKeptInLowSixteenBits) {
  // 0x10086 is masked to 0x0086.
  auto map = ParseKvErrorMap(R"({"errors":{"10086":{"name":"wide"}}})");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->Errors.at(0x0086).Name, "wide");
}

TEST(KvErrorMapTest, OneNonHexNameFailsTheWholeMap) {
  // Each case fails for its own reason: a bad key after a good one, an empty key, a prefixed key,
  // and text that is not JSON.
  for (const char* text : {R"({"errors":{"86":{},"zz":{}}})", R"({"errors":{"":{}}})",
                           R"({"errors":{"0x86":{}}})", R"(not json)"}) {
    EXPECT_FALSE(ParseKvErrorMap(text).ok()) << text;
  }
  auto err = ParseKvErrorMap(R"({"errors":{"zz":{}}})");
  EXPECT_EQ(err.error().Message(), "strconv.ParseInt: parsing \"zz\": invalid syntax");
}

struct DelayCase {
  const char* strategy;
  std::int64_t interval, after, ceil;
  std::vector<std::int64_t> expected_ms;  // retry counts 0, 1, 2, ...
};

TEST(KvErrorMapTest, RetryDelaysFollowTheStrategy) {
  // Exponential with interval 2 gives 2^n from retry 1 until 128 passes ceil 100 at retry 7.
  // Linear reaches ceil 25 at retry 3, where 30 would be. Retry 0 returns After in every case.
  const DelayCase cases[] = {
      {"exponential", 2, 5, 100, {5, 2, 4, 8, 16, 32, 64, 100, 100, 100}},
      {"linear", 10, 0, 25, {0, 10, 20, 25, 25}},
      {"constant", 7, 3, 0, {3, 7, 7, 7}},
      {"Constant", 7, 3, 0, {3, 0, 0}},  // the strategy is compared exactly
      {"", 7, 3, 0, {3, 0}},
  };
  for (const DelayCase& c : cases) {
    // The aggregate order is Strategy, Interval, After, Ceil, MaxDuration.
    KvErrorMapRetry r{c.strategy, c.interval, c.after, c.ceil, 0};
    for (std::size_t n = 0; n < c.expected_ms.size(); ++n) {
      EXPECT_EQ(r.CalculateRetryDelay(static_cast<std::uint32_t>(n)),
                milliseconds(c.expected_ms[n]))
          << c.strategy << " retry " << n;
    }
  }
}

// 1000 to the 50th milliseconds, and int64 max times four, both exceed what nanoseconds can hold;
// only more than a year is required, not an exact value.
TEST(KvErrorMapTest, HugeDelaysSaturateInsteadOfOverflowing) {
  KvErrorMapRetry r{"exponential", 1000, 0, 0, 0};
  const auto d = r.CalculateRetryDelay(50);
  EXPECT_GT(d, std::chrono::hours(24 * 365));
  KvErrorMapRetry linear{"linear", std::numeric_limits<std::int64_t>::max(), 0, 0, 0};
  EXPECT_GT(linear.CalculateRetryDelay(4), std::chrono::hours(24 * 365));
}

TEST(KvErrorMapTest, HolderRefusesNilAndKeepsTheHigherRevision) {
  ScopedLogger logger;
  KvErrorMapPtr holder;
  EXPECT_FALSE(holder.Update(nullptr, nullptr));
  ASSERT_FALSE(logger->lines().empty());
  EXPECT_EQ(logger->lines().back().second, "Attempted to update to nil kvErrorMap");

  auto rev = [](std::int64_t r) {
    auto m = std::make_shared<KvErrorMap>();
    m->Revision = r;
    return std::shared_ptr<const KvErrorMap>(m);
  };
  holder.InstallIfNotOlder(rev(3));
  EXPECT_EQ(holder.Get()->Revision, 3);
  // Revision 2 is below the installed 3, so it is dropped.
  holder.InstallIfNotOlder(rev(2));
  EXPECT_EQ(holder.Get()->Revision, 3);
  auto same = rev(3);
  holder.InstallIfNotOlder(same);
  EXPECT_EQ(holder.Get(), same);  // an equal revision replaces the installed map
  holder.InstallIfNotOlder(rev(4));
  EXPECT_EQ(holder.Get()->Revision, 4);
  // `same` has since been replaced by revision 4, so the swap finds a different pointer and fails.
  EXPECT_FALSE(holder.Update(same, rev(9)));  // no longer the installed one
}

}  // namespace
}  // namespace nvkitcore
