#include "backup/utils/spare_strings.h"

#include <gtest/gtest.h>

#include <memory>

namespace backup::utils {
namespace {

std::string WithCapacity(std::size_t capacity) {
  std::string s(capacity, 'x');
  s.shrink_to_fit();
  return s;
}

std::vector<std::size_t> Capacities(const std::vector<std::string>& strings) {
  std::vector<std::size_t> out;
  for (const std::string& s : strings) {
    EXPECT_TRUE(s.empty());
    out.push_back(s.capacity());
  }
  return out;
}

TEST(SpareStringsTest, KeepsBuffersThatFitAndGivesThemOutEmpty) {
  SpareStrings spares;
  std::deque<std::string> spent;
  spent.push_back("short");  // inline storage: nothing to keep
  spent.push_back(WithCapacity(1000));
  spent.push_back(WithCapacity(SpareStrings::kMaxCapacity + 1));  // too large to keep
  spent.push_back(WithCapacity(SpareStrings::kMaxCapacity));
  spares.GiveBack(spent);
  std::vector<std::string> taken;
  spares.Take(taken, 5);
  std::vector<std::size_t> capacities = Capacities(taken);
  ASSERT_EQ(capacities.size(), 2u);
  EXPECT_GE(capacities[0], SpareStrings::kMaxCapacity);
  EXPECT_GE(capacities[1], 1000u);
  EXPECT_LT(capacities[1], 2000u);
  taken.clear();
  spares.Take(taken, 5);
  EXPECT_TRUE(taken.empty());
}

TEST(SpareStringsTest, HoldsNoMoreThanItsBytes) {
  SpareStrings spares;
  const std::size_t kEach = SpareStrings::kMaxCapacity;
  std::deque<std::string> spent;
  for (std::size_t i = 0; i < SpareStrings::kMaxBytes / kEach + 10; ++i) {
    spent.push_back(WithCapacity(kEach));
  }
  spares.GiveBack(spent);
  std::vector<std::string> taken;
  spares.Take(taken, spent.size());
  std::size_t bytes = 0;
  for (std::size_t c : Capacities(taken)) bytes += c;
  EXPECT_LE(bytes, SpareStrings::kMaxBytes);
  EXPECT_GE(bytes, SpareStrings::kMaxBytes - kEach - 64);
  // What was taken still counts until its holder forgets it: only then does the pool
  // take as much again.
  std::deque<std::string> more;
  more.push_back(WithCapacity(kEach));
  spares.GiveBack(more);
  std::vector<std::string> again;
  spares.Take(again, 2);
  EXPECT_TRUE(again.empty());
  for (const std::string& s : taken) spares.Forget(s.capacity());
  more.clear();
  more.push_back(WithCapacity(kEach));
  spares.GiveBack(more);
  spares.Take(again, 2);
  EXPECT_EQ(again.size(), 1u);
}

// The buffers of a stash count against the pool until it lends them, and those it never
// lent are let go of with it: however many stashes there are, the spares of the process
// stay within the pool's bytes.
TEST(SpareStringsTest, StashedBuffersCountUntilLent) {
  SpareStrings spares;
  const std::size_t kEach = SpareStrings::kMaxCapacity;
  const std::size_t kFit = SpareStrings::kMaxBytes / kEach;
  auto give_back = [&](std::size_t n) {
    std::deque<std::string> spent;
    for (std::size_t i = 0; i < n; ++i) spent.push_back(WithCapacity(kEach));
    spares.GiveBack(spent);
  };
  give_back(kFit);
  std::vector<std::unique_ptr<SpareStrings::Stash>> stashes;
  for (int i = 0; i < 4; ++i) {
    stashes.push_back(std::make_unique<SpareStrings::Stash>(spares, kFit));
    std::string value;
    EXPECT_EQ(stashes.back()->Lend(value), i == 0);  // the first stash takes them all
  }
  // One was lent: room for one more, and no more than that.
  give_back(2);
  std::string value;
  EXPECT_TRUE(stashes[1]->Lend(value));
  EXPECT_FALSE(stashes[2]->Lend(value));
  stashes.clear();  // the rest, never lent, no longer count
  give_back(kFit + 10);
  SpareStrings::Stash all(spares, kFit + 10);
  std::size_t lent = 0;
  while (all.Lend(value)) ++lent;
  EXPECT_GE(lent, kFit - 1);
  EXPECT_LE(lent, kFit);
}

TEST(SpareStringsTest, TakesAtMostTheNumberAsked) {
  SpareStrings spares;
  std::deque<std::string> spent;
  for (int i = 0; i < 10; ++i) spent.push_back(WithCapacity(100));
  spares.GiveBack(spent);
  std::vector<std::string> taken;
  spares.Take(taken, 3);
  EXPECT_EQ(taken.size(), 3u);
  spares.Take(taken, 100);
  EXPECT_EQ(taken.size(), 10u);
}

}  // namespace
}  // namespace backup::utils
