#include "backup/utils/spare_strings.h"

#include <gtest/gtest.h>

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
  // What was taken is no longer counted: the pool takes as much again.
  std::deque<std::string> more;
  more.push_back(WithCapacity(kEach));
  spares.GiveBack(more);
  taken.clear();
  spares.Take(taken, 2);
  EXPECT_EQ(taken.size(), 1u);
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
