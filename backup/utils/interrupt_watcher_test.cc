#include "backup/utils/interrupt_watcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backup/utils/signal.h"

namespace backup::utils {
namespace {

using namespace std::chrono_literals;

// A signal sent to the whole process reaches any thread that does not block
// it: the watcher can only take it when no other thread of this process (a
// sanitizer's own, say) is there to die of it. How many are.
int OtherThreadsTakingTheSignals() {
  const std::string self = std::to_string(::gettid());
  const uint64_t wanted = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) & wanted) != wanted) ++n;
    }
  }
  return n;
}

bool Blocked(int signo) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

TEST(InterruptWatcherTest, TheFirstSignalRunsTheHandlerOnTheWatchersThread) {
  ASSERT_EQ(OtherThreadsTakingTheSignals(), 0);
  for (int signo : {SIGINT, SIGTERM}) {
    std::atomic<int> got{0};
    std::thread::id on;
    Signal handled;
    {
      InterruptWatcher watcher([&](int s) {
        on = std::this_thread::get_id();
        got = s;
        handled.Close();
      });
      EXPECT_TRUE(Blocked(SIGINT) && Blocked(SIGTERM));
      ASSERT_EQ(::kill(::getpid(), signo), 0);
      ASSERT_TRUE(handled.WaitFor(60s));
      EXPECT_EQ(got.load(), signo);
      EXPECT_NE(on, std::this_thread::get_id());
      // The interrupt decided the outcome: nobody else may.
      EXPECT_FALSE(watcher.Disarm());
    }
    EXPECT_FALSE(Blocked(SIGINT) || Blocked(SIGTERM));
    handled.Reopen();
  }
}

// Once disarmed (the run has its outcome), a signal is taken and dropped: no
// handler, and the process lives on.
TEST(InterruptWatcherTest, ADisarmedWatcherDropsTheSignal) {
  ASSERT_EQ(OtherThreadsTakingTheSignals(), 0);
  std::atomic<bool> called{false};
  {
    InterruptWatcher watcher([&](int) { called = true; });
    EXPECT_TRUE(watcher.Disarm());
    EXPECT_TRUE(watcher.Disarm());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  }
  EXPECT_FALSE(called.load());
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_EQ(InterruptedError().Message(), "interrupted");
}

}  // namespace
}  // namespace backup::utils
