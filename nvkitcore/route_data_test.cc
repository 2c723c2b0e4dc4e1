/*
 * Tests RouteDataPtr and RouteData::DebugString. The update tests follow one holder through
 * installing from none, swapping on the expected object, refused stale or look-alike expectations,
 * refused null tables and the log lines they produce. Threaded tests check that readers only ever
 * see whole tables while a writer replaces them, and that racing writers from one table produce
 * exactly one winner.
 */
#include "nvkitcore/route_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nvkitcore/capturing_logger_for_test.h"

namespace nvkitcore {
namespace {

// Each call makes a distinct object, so two tables with equal revisions still fail an
// identity-based compare-and-swap against each other.
std::shared_ptr<const RouteData> Table(std::int64_t rev) {
  auto d = std::make_shared<RouteData>();
  d->rev_id = rev;
  d->mgmt_ep_list = {"http://h:8091"};
  return d;
}

TEST(RouteDataPtrTest, UpdateFollowsTheExpectedTable) {
  ScopedLogger logger;
  RouteDataPtr holder;
  EXPECT_EQ(holder.Get(), nullptr);

  auto placeholder = Table(-1);
  EXPECT_TRUE(holder.Update(nullptr, placeholder));
  EXPECT_EQ(holder.Get(), placeholder);

  auto first = Table(5);
  EXPECT_TRUE(holder.Update(placeholder, first));
  EXPECT_EQ(holder.Get(), first);

  // A stale expected table loses and changes nothing.
  auto late = Table(4);
  // placeholder is no longer held, so the swap loses even though late is otherwise acceptable.
  EXPECT_FALSE(holder.Update(placeholder, late));
  EXPECT_EQ(holder.Get(), first);
  // So does a table equal in content but not the same one.
  auto twin = std::make_shared<RouteData>(*first);
  EXPECT_FALSE(holder.Update(twin, late));
  EXPECT_EQ(holder.Get(), first);
  EXPECT_TRUE(logger->lines().empty());
}

TEST(RouteDataPtrTest, NoneIsRefusedAndFromNoneStillInstalls) {
  ScopedLogger logger;
  RouteDataPtr holder;
  EXPECT_FALSE(holder.Update(nullptr, nullptr));
  EXPECT_EQ(holder.Get(), nullptr);

  auto a = Table(1);
  auto b = Table(2);
  EXPECT_TRUE(holder.Update(nullptr, a));
  EXPECT_FALSE(holder.Update(a, nullptr));
  EXPECT_EQ(holder.Get(), a);
  EXPECT_FALSE(holder.Update(nullptr, b));  // the holder was not empty...
  EXPECT_EQ(holder.Get(), b);               // ...yet the table is installed

  auto lines = logger->lines();
  // Three errors, in call order: the two null-table updates, then the from-none update on a full
  // holder.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            std::make_pair(LogLevel::kError, std::string("Attempted to update to nil routeData")));
  EXPECT_EQ(lines[1],
            std::make_pair(LogLevel::kError, std::string("Attempted to update to nil routeData")));
  EXPECT_EQ(lines[2],
            std::make_pair(LogLevel::kError,
                           std::string("Updated from nil attempted on initialized routeDataPtr")));
}

TEST(RouteDataPtrTest, ClearReturnsTheHeldTable) {
  RouteDataPtr holder;
  EXPECT_EQ(holder.Clear(), nullptr);
  auto a = Table(3);
  ASSERT_TRUE(holder.Update(nullptr, a));
  EXPECT_EQ(holder.Clear(), a);
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_EQ(holder.Clear(), nullptr);
}

// Readers on several threads see whole tables only while one writer replaces them; each
// table's fields are checked against its revision.
TEST(RouteDataPtrTest, ReadersSeeWholeTablesWhileAWriterReplacesThem) {
  // The initial table has revision 0 and uuid "u0", so it already satisfies the readers' uuid
  // check.
  RouteDataPtr holder;
  auto initial = std::make_shared<RouteData>();
  initial->uuid = "u0";
  ASSERT_TRUE(holder.Update(nullptr, initial));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::int64_t last = -1;
      while (!stop.load()) {
        auto d = holder.Get();
        if (!d) continue;
        // A table read half-written would break the "u<rev>" pairing, and a revision lower than
        // one seen earlier would mean an older table came back; the writer installs 1..2000 in
        // increasing order.
        if (d->uuid != "u" + std::to_string(d->rev_id) || d->rev_id < last) bad.fetch_add(1);
        last = d->rev_id;
      }
    });
  }
  std::shared_ptr<const RouteData> current = holder.Get();
  for (int rev = 1; rev <= 2000; ++rev) {
    auto next = std::make_shared<RouteData>();
    next->rev_id = rev;
    next->uuid = "u" + std::to_string(rev);
    // With a single writer, current is always the held table, so every swap must succeed.
    ASSERT_TRUE(holder.Update(current, next));
    current = next;
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(holder.Get()->rev_id, 2000);
}

// Two writers racing from the same table: exactly one wins.
TEST(RouteDataPtrTest, ConcurrentUpdatesFromOneTableHaveOneWinner) {
  // Fifty rounds give the race several chances to interleave. All three writers expect base, so
  // after the first swap the others find a different table, and the winner leaves a revision of 10
  // to 12.
  for (int round = 0; round < 50; ++round) {
    RouteDataPtr holder;
    auto base = Table(1);
    ASSERT_TRUE(holder.Update(nullptr, base));
    std::atomic<int> wins{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&, t] {
        if (holder.Update(base, Table(10 + t))) wins.fetch_add(1);
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(wins.load(), 1);
    EXPECT_GE(holder.Get()->rev_id, 10);
  }
}

// Without a client multiplexer the label is followed by two spaces, and the empty Zql list leaves
// its heading with no entries.
TEST(RouteDataTest, DebugString) {
  RouteData d;
  d.rev_id = 12;
  d.norvapi_ep_list = {"http://h:8092/b"};
  d.mgmt_ep_list = {"http://h:8091", "http://g:8091"};
  d.fts_ep_list = {"http://h:8094"};
  EXPECT_EQ(d.DebugString(),
            "Revision ID: 12\n"
            "Client Multiplexer:  \n"
            "Norvapi Eps:\n"
            "  - http://h:8092/b\n"
            "Mgmt Eps:\n"
            "  - http://h:8091\n"
            "  - http://g:8091\n"
            "Zql Eps:\n"
            "FTS Eps:\n"
            "  - http://h:8094\n"
            "Source Data: *");
}

}  // namespace
}  // namespace nvkitcore
