#include "nvkitcore/zombie_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "backup/utils/manual_clock.h"
#include "nvkitcore/capturing_logger_for_test.h"

namespace nvkitcore {
namespace {

using std::chrono::microseconds;

ZombieLogEntry Entry(std::uint32_t opaque, std::optional<std::chrono::nanoseconds> d) {
  return MakeZombieEntry("cid/conn", opaque, "127.0.0.1:11210", d, "CMD_SET");
}

TEST(ZombieLogTest, KeepsTheLongestSampleSize) {
  ZombieLog log(3);
  log.Record(Entry(1, microseconds(5)));
  log.Record(Entry(2, microseconds(1)));
  log.Record(Entry(3, microseconds(7)));
  log.Record(Entry(4, microseconds(3)));
  std::optional<std::string> report = log.TakeReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(
      *report,
      "{\"service\":\"kv\",\"count\":3,\"top\":["
      "{\"c\":\"cid/conn\",\"i\":\"0x3\",\"r\":\"127.0.0.1:11210\",\"d\":7,\"s\":\"kv:CMD_SET\"},"
      "{\"c\":\"cid/conn\",\"i\":\"0x1\",\"r\":\"127.0.0.1:11210\",\"d\":5,\"s\":\"kv:CMD_SET\"},"
      "{\"c\":\"cid/"
      "conn\",\"i\":\"0x4\",\"r\":\"127.0.0.1:11210\",\"d\":3,\"s\":\"kv:CMD_SET\"}]}");
  EXPECT_FALSE(log.TakeReport());
}

TEST(ZombieLogTest, NoDurationIsZeroAndDroppedWhenFull) {
  ZombieLog log(2);
  log.Record(Entry(1, microseconds(4)));
  log.Record(Entry(2, microseconds(9)));
  log.Record(Entry(3, std::nullopt));
  std::string report = *log.TakeReport();
  EXPECT_EQ(report.find("0x3"), std::string::npos);
  log.Record(Entry(5, std::nullopt));
  EXPECT_NE(log.TakeReport()->find("\"d\":0"), std::string::npos);
}

TEST(ZombieLogTest, EqualDurationsKeepArrivalOrderAndMicrosTruncate) {
  ZombieLog log(3);
  log.Record(Entry(1, std::chrono::nanoseconds(2999)));
  log.Record(Entry(2, std::chrono::nanoseconds(2999)));
  log.Record(Entry(0xab, microseconds(1)));
  log.Record(Entry(4, microseconds(3)));  // pushes out the 1 us entry
  std::string report = *log.TakeReport();
  // Longest first; of the two equal ones the later sits higher in the list, so it comes first.
  EXPECT_NE(report.find("\"i\":\"0x4\",\"r\":\"127.0.0.1:11210\",\"d\":3"), std::string::npos);
  EXPECT_LT(report.find("0x2"), report.find("0x1\""));
  EXPECT_NE(report.find("\"d\":2,"), std::string::npos);
  EXPECT_EQ(report.find("0xab"), std::string::npos);
}

TEST(ZombieLogTest, EscapesJsonText) {
  ZombieLog log(1);
  log.Record(MakeZombieEntry("a\"b", 1, "<x>&\n", std::nullopt, "CMD_GET"));
  EXPECT_EQ(*log.TakeReport(),
            "{\"service\":\"kv\",\"count\":1,\"top\":[{\"c\":\"a\\\"b\",\"i\":\"0x1\","
            "\"r\":\"\\u003cx\\u003e\\u0026\\n\",\"d\":0,\"s\":\"kv:CMD_GET\"}]}");
}

// The server durations ("d") of a report, in report order, and its "count".
struct ReportShape {
  std::size_t count = 0;
  std::vector<long> durations;
};
ReportShape Shape(const std::string& report) {
  ReportShape shape;
  const std::size_t count_at = report.find("\"count\":");
  if (count_at != std::string::npos) shape.count = std::stoul(report.substr(count_at + 8));
  for (std::size_t at = report.find("\"d\":"); at != std::string::npos;
       at = report.find("\"d\":", at + 1)) {
    shape.durations.push_back(std::stol(report.substr(at + 4)));
  }
  return shape;
}

TEST(ZombieLogTest, ConcurrentRecordAndReport) {
  constexpr std::size_t kSample = 10;
  ZombieLog log(kSample);
  std::atomic<bool> done{false};
  std::vector<std::string> reports;
  std::thread reporter([&] {
    while (!done) {
      if (auto report = log.TakeReport()) reports.push_back(std::move(*report));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 2000; ++i) log.Record(Entry(i, microseconds((i * 7 + t) % 100)));
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reporter.join();
  if (auto last = log.TakeReport()) reports.push_back(std::move(*last));

  // Every report taken while writers raced is whole: at most the sample size, as many
  // entries as it counts, longest first.
  ASSERT_FALSE(reports.empty());
  for (const std::string& report : reports) {
    const ReportShape shape = Shape(report);
    EXPECT_GE(shape.count, 1u) << report;
    EXPECT_LE(shape.count, kSample) << report;
    EXPECT_EQ(shape.durations.size(), shape.count) << report;
    EXPECT_TRUE(std::is_sorted(shape.durations.rbegin(), shape.durations.rend())) << report;
  }
  // Nothing of the race is left behind: the log starts empty again.
  EXPECT_FALSE(log.TakeReport());
  for (int i = 0; i < 12; ++i) log.Record(Entry(i, microseconds(1000 + i)));
  EXPECT_EQ(Shape(*log.TakeReport()).durations,
            (std::vector<long>{1011, 1010, 1009, 1008, 1007, 1006, 1005, 1004, 1003, 1002}));
}

// Every warning the reporter wrote so far.
std::vector<std::string> Reports(CapturingLogger& logger) {
  std::vector<std::string> out;
  for (const auto& [level, line] : logger.lines()) {
    EXPECT_EQ(level, LogLevel::kWarn);
    out.push_back(line);
  }
  return out;
}

TEST(ZombieReporterTest, ReportsOnRhythmAndStaysQuietWithoutOrphans) {
  ScopedLogger logger;
  auto clock = std::make_shared<backup::utils::ManualClock>();
  const auto start = clock->Now();
  constexpr auto kInterval = std::chrono::seconds(10);
  ZombieLog log(10);
  log.Record(Entry(1, microseconds(2)));
  ZombieReporter reporter(log, kInterval, clock);

  // Nothing before the first interval is over.
  ASSERT_TRUE(clock->AwaitWaiter(start + kInterval));
  clock->Advance(kInterval - std::chrono::nanoseconds(1));
  EXPECT_TRUE(Reports(*logger).empty());
  // The first report is due one interval after the start; once written, the reporter
  // waits for the next one.
  clock->Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(clock->AwaitWaiter(start + 2 * kInterval));
  auto reports = Reports(*logger);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Orphaned responses observed:\n {\"service\":\"kv\"", 0), 0u)
      << reports[0];
  // Intervals without orphans write nothing.
  clock->Advance(kInterval);
  ASSERT_TRUE(clock->AwaitWaiter(start + 3 * kInterval));
  EXPECT_EQ(Reports(*logger).size(), 1u);
  // The rhythm is fixed: an orphan of the fourth interval is reported at its end.
  log.Record(Entry(2, microseconds(3)));
  clock->Advance(kInterval);
  ASSERT_TRUE(clock->AwaitWaiter(start + 4 * kInterval));
  reports = Reports(*logger);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].find("\"i\":\"0x2\""), std::string::npos) << reports[1];
}

TEST(ZombieReporterTest, CloseEndsTheWaitAtOnce) {
  // The clock never moves: only Close can end the reporter's wait.
  auto clock = std::make_shared<backup::utils::ManualClock>();
  ZombieLog log(10);
  ZombieReporter reporter(log, std::chrono::hours(1), clock);
  ASSERT_TRUE(clock->AwaitWaiter(clock->Now() + std::chrono::hours(1)));
  backup::utils::Signal closed;
  std::thread closer([&] {
    reporter.Close();
    closed.Close();
  });
  const bool ended = closed.WaitFor(std::chrono::seconds(60));
  EXPECT_TRUE(ended);
  if (!ended) clock->Advance(std::chrono::hours(2));  // let the test end
  closer.join();
  EXPECT_TRUE(clock->Deadlines().empty());
  reporter.Close();  // a second Close is harmless
}

}  // namespace
}  // namespace nvkitcore
