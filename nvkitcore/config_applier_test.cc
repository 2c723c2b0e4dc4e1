#include "nvkitcore/config_applier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "backup/utils/signal.h"

namespace nvkitcore {
namespace {

using backup::utils::Signal;
using namespace std::chrono_literals;

CfgBucket Rev(std::int64_t rev) {
  CfgBucket c;
  c.Rev = rev;
  return c;
}

TEST(ConfigApplierTest, InstallsInTheOrderHandedIn) {
  std::mutex mu;
  std::vector<std::int64_t> applied;
  ConfigApplier applier([&](const std::optional<CfgBucket>& c) {
    std::lock_guard lock(mu);
    applied.push_back(c ? c->Rev : -1);
  });
  applier.Submit(Rev(3));
  applier.Submit(std::nullopt);  // re-install the current one
  applier.Submit(Rev(5));
  applier.WaitIdle();
  std::lock_guard lock(mu);
  EXPECT_EQ(applied, (std::vector<std::int64_t>{3, -1, 5}));
}

TEST(ConfigApplierTest, CloseFinishesTheOneBeingInstalledAndInstallsNothingAfter) {
  Signal entered, release;
  std::mutex mu;
  std::vector<std::int64_t> applied;
  ConfigApplier applier([&](const std::optional<CfgBucket>& c) {
    entered.Close();
    release.Wait();
    std::lock_guard lock(mu);
    applied.push_back(c->Rev);
  });
  applier.Submit(Rev(1));
  ASSERT_TRUE(entered.WaitFor(60s));
  applier.Submit(Rev(2));  // installed or dropped, depending on when Close comes
  std::thread closer([&] { applier.Close(); });
  release.Close();
  closer.join();
  // Close has joined the thread: the one being installed is done, nothing runs any more.
  std::vector<std::int64_t> at_close;
  {
    std::lock_guard lock(mu);
    at_close = applied;
  }
  ASSERT_FALSE(at_close.empty());
  EXPECT_EQ(at_close[0], 1);
  EXPECT_LE(at_close.size(), 2u);
  applier.Submit(Rev(3));
  applier.WaitIdle();
  std::lock_guard lock(mu);
  EXPECT_EQ(applied, at_close);
}

TEST(ConfigApplierTest, ClosingFromItsOwnThreadLeavesTheJoinToTheOwner) {
  std::unique_ptr<ConfigApplier> applier;
  Signal closed_inside;
  applier = std::make_unique<ConfigApplier>([&](const std::optional<CfgBucket>&) {
    applier->Close();  // the agent closing itself over an unusable configuration
    closed_inside.Close();
  });
  EXPECT_FALSE(applier->IsCurrent());
  applier->Submit(Rev(1));
  ASSERT_TRUE(closed_inside.WaitFor(60s));
  applier->WaitIdle();
  applier->Close();  // joins the thread, which has left its loop
  applier.reset();
}

}  // namespace
}  // namespace nvkitcore
