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
  const uint64_t wanted = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1)) |
                          (uint64_t{1} << (SIGHUP - 1));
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
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    Error got;
    std::thread::id on;
    Signal handled;
    {
      InterruptWatcher watcher([&](const Error& cause) {
        on = std::this_thread::get_id();
        got = cause;
        handled.Close();
      });
      EXPECT_TRUE(Blocked(SIGINT) && Blocked(SIGTERM) && Blocked(SIGHUP));
      ASSERT_EQ(::kill(::getpid(), signo), 0);
      ASSERT_TRUE(handled.WaitFor(60s));
      EXPECT_TRUE(got == InterruptedError()) << signo;
      EXPECT_NE(on, std::this_thread::get_id());
      // The interrupt decided the outcome: nobody else may.
      EXPECT_FALSE(watcher.Disarm());
    }
    EXPECT_FALSE(Blocked(SIGINT) || Blocked(SIGTERM) || Blocked(SIGHUP));
    handled.Reopen();
  }
}

TEST(InterruptWatcherTest, DisarmTakesTheOutcomeOnce) {
  std::atomic<bool> called{false};
  {
    InterruptWatcher watcher([&](const Error&) { called = true; });
    EXPECT_TRUE(Blocked(SIGTERM));
    EXPECT_TRUE(watcher.Disarm());
    EXPECT_TRUE(watcher.Disarm());
    // A failure once the outcome is taken changes nothing.
    watcher.Fail(NewError("too late"));
  }
  EXPECT_FALSE(called.load());
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_EQ(InterruptedError().Message(), "interrupted");
}

// A failure that another thread reports ends the run as a first signal does:
// its cause reaches the handler on the watcher's thread, once, and the
// outcome is taken.
TEST(InterruptWatcherTest, AReportedFailureRunsTheHandlerWithItsCause) {
  const Error failure = NewError("write out.json: broken pipe");
  std::atomic<int> calls{0};
  Error got;
  bool on_its_thread = false;
  Signal handled;
  InterruptWatcher* self = nullptr;
  InterruptWatcher watcher([&](const Error& cause) {
    got = cause;
    on_its_thread = self->OnItsThread();
    ++calls;
    handled.Close();
  });
  self = &watcher;
  std::thread reporter([&] {
    watcher.Fail(failure);
    watcher.Fail(NewError("a later one"));
  });
  reporter.join();
  ASSERT_TRUE(handled.WaitFor(60s));
  EXPECT_TRUE(got == failure);
  EXPECT_TRUE(on_its_thread);
  EXPECT_FALSE(watcher.OnItsThread());
  EXPECT_FALSE(watcher.Disarm());
  EXPECT_EQ(calls.load(), 1);
}

// Each case ends its process by the signal it sends last, whatever else the
// process would do; one that hangs is ended by SIGALRM after a minute, and
// fails.
TEST(InterruptWatcherTest, ASignalAfterTheOutcomeOrTheInterruptEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool disarm;        // the run took its outcome before the signals came
    int first, second;  // second 0: one signal only
  };
  const Case cases[] = {
      {"after the outcome", true, SIGTERM, 0},
      {"after the outcome, SIGINT", true, SIGINT, 0},
      {"a second signal after the interrupt was handled", false, SIGINT, SIGTERM},
      {"a hang-up after the interrupt was handled", false, SIGHUP, SIGHUP},
  };
  for (const Case& c : cases) {
    const int last = c.second != 0 ? c.second : c.first;
    EXPECT_EXIT(
        {
          ::alarm(60);
          Signal handled;
          InterruptWatcher watcher([&](const Error&) { handled.Close(); });
          if (c.disarm && !watcher.Disarm()) ::_exit(2);
          ::kill(::getpid(), c.first);
          if (c.second != 0) {
            handled.Wait();
            ::kill(::getpid(), c.second);
          }
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(last), "")
        << c.name;
  }
}

}  // namespace
}  // namespace backup::utils
