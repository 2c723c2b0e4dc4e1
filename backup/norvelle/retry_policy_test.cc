#include "backup/norvelle/retry_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace backup::norvelle {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BackoffTest, DoublesFromTheFirstPauseUpToTheCap) {
  struct Case {
    Backoff backoff;
    std::vector<nanoseconds> pauses;  // after 1, 2, 3, ... failures
  } cases[] = {
      {{1ms, 1s}, {1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 256ms, 512ms, 1s, 1s}},
      {{500ms, 8s}, {500ms, 1s, 2s, 4s, 8s, 8s}},
      {{3ms, 10ms}, {3ms, 6ms, 10ms, 10ms}},
      {{2s, 1s}, {1s, 1s}},  // a first pause beyond the cap is the cap
      {{0ms, 1s}, {0ms, 0ms}},
      {{-5ms, 1s}, {0ms, 0ms}},
      {{1ms, 0ms}, {0ms, 0ms}},
  };
  for (const auto& c : cases) {
    std::vector<nanoseconds> got;
    for (uint64_t failures = 1; failures <= c.pauses.size(); ++failures) {
      got.push_back(c.backoff.After(failures));
    }
    EXPECT_EQ(got, c.pauses) << c.backoff.first.count() << " " << c.backoff.cap.count();
    EXPECT_EQ(c.backoff.After(0), c.backoff.After(1));
  }
}

// However many failures and however large the pauses, the pause stays at the cap.
TEST(BackoffTest, NeverOverflows) {
  const Backoff huge{nanoseconds::max() / 3, nanoseconds::max()};
  EXPECT_EQ(huge.After(2), huge.first * 2);
  EXPECT_EQ(huge.After(3), nanoseconds::max());
  EXPECT_EQ(huge.After(~uint64_t{0}), nanoseconds::max());
  const Backoff small{1ns, 1s};
  EXPECT_EQ(small.After(~uint64_t{0}), 1s);
  EXPECT_EQ(small.After(200), 1s);
}

TEST(RetryPolicyTest, GivesUpAtTheRetryLimitOrTheEndOfTheBudget) {
  RetryPolicy by_count;
  by_count.backoff = {10ms, 40ms};
  by_count.max_retries = 3;
  EXPECT_EQ(by_count.Next(0, 0s), 10ms);
  EXPECT_EQ(by_count.Next(1, 0s), 20ms);
  EXPECT_EQ(by_count.Next(2, 1h), 40ms);  // no budget: time does not count
  EXPECT_FALSE(by_count.Next(3, 0s));
  EXPECT_FALSE(by_count.Next(200, 0s));

  RetryPolicy by_time;
  by_time.backoff = {1ms, 1s};
  by_time.budget = 180s;
  EXPECT_EQ(by_time.Next(0, 0s), 1ms);
  EXPECT_EQ(by_time.Next(1000000, 179s), 1s);  // no count limit
  EXPECT_FALSE(by_time.Next(0, 180s));
  EXPECT_FALSE(by_time.Next(0, 181s));

  // Tried again at once, within the budget.
  RetryPolicy at_once;
  at_once.budget = 1s;
  EXPECT_EQ(at_once.Next(5, 999ms), 0ns);
  EXPECT_FALSE(at_once.Next(5, 1s));
  EXPECT_EQ(RetryPolicy().Next(RetryPolicy::kUnlimited - 1, nanoseconds::max() - 1ns), 0ns);
}

}  // namespace
}  // namespace backup::norvelle
