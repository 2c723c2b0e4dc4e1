/*
 * Tests FailoverLog::GetUUID on logs built by MakeLog, which keeps Size equal to the number of
 * entries. The cases cover an empty log, a seqno before the first branch, branch boundaries, the
 * largest seqno, and a Size that disagrees with the entries.
 */
#include "backup/value/failover_log.h"

#include <gtest/gtest.h>

namespace backup::value {
namespace {

FailoverLog MakeLog(std::vector<std::pair<uint64_t, uint64_t>> entries) {
  FailoverLog log;
  for (auto [seqno, uuid] : entries) {
    log.Log.push_back(std::make_shared<FailoverEntry>(FailoverEntry{seqno, uuid}));
  }
  log.Size = static_cast<int64_t>(log.Log.size());
  return log;
}

TEST(FailoverLogTest, GetUUID) {
  EXPECT_EQ(FailoverLog().GetUUID(5), 0u);
  EXPECT_EQ(MakeLog({{10, 1}, {20, 2}}).GetUUID(5), 0u);

  FailoverLog log = MakeLog({{0, 100}, {100, 200}, {200, 300}});
  struct Case {
    uint64_t seqno, uuid;
  } cases[] = {{0, 100}, {99, 100}, {100, 200}, {150, 200}, {200, 300}, {UINT64_MAX, 300}};
  for (const auto& c : cases) EXPECT_EQ(log.GetUUID(c.seqno), c.uuid) << c.seqno;
}

TEST(FailoverLogTest, SizeBeyondTheEntriesIsNotReadPast) {
  FailoverLog log = MakeLog({{0, 7}});
  // With one entry and Size 5, only the entry that exists is read; with Size 0 none counts and the
  // result is 0.
  log.Size = 5;
  EXPECT_EQ(log.GetUUID(10), 7u);
  log.Size = 0;  // Size decides how many entries count
  EXPECT_EQ(log.GetUUID(10), 0u);
}

}  // namespace
}  // namespace backup::value
