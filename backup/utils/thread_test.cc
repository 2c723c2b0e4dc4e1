/*
 * Tests Thread and the exception guard: destruction and move-assignment join the body, a join from
 * inside the thread returns without blocking, and an escaping exception reaches the installed
 * handler or, with none, aborts the process. The death tests run each case in a child process,
 * where ExitWithCause's exit status and its standard-error line show which cause arrived.
 */
#include "backup/utils/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include "backup/utils/signal.h"

namespace backup::utils {
namespace {

// Ends the process with a status that tells which cause reached the handler.
void ExitWithCause(const std::string& name, const std::string& what) {
  // Prints the line the death tests match; _exit then ends the child at once, with 7 for bad_alloc
  // and 5 for any other cause.
  std::fprintf(stderr, "[%s] %s\n", name.c_str(), what.c_str());
  std::fflush(stderr);
  ::_exit(what == "out of memory" ? 7 : 5);
}

TEST(ThreadTest, DestructionJoinsTheBody) {
  std::atomic<bool> finished{false};
  Signal go;
  {
    Thread t("worker", [&] {
      go.Wait();
      finished = true;
    });
    EXPECT_TRUE(t.Joinable());
    // The body can finish now; leaving the scope destroys t, whose destructor joins, so finished
    // must be true below.
    go.Close();
  }
  EXPECT_TRUE(finished.load());
}

TEST(ThreadTest, MoveAssignmentJoinsTheThreadItReplaces) {
  std::atomic<int> ended{0};
  Thread t("first", [&] { ++ended; });
  t = Thread("second", [&] { ++ended; });
  // At least 1: the assignment joined the first body before taking over the second thread, which
  // may not have run yet.
  EXPECT_GE(ended.load(), 1);
  t.Join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(t.Joinable());
  t.Join();  // a second join is harmless
}

TEST(ThreadTest, JoinFromInsideTheThreadIsRefusedQuietly) {
  std::atomic<bool> returned{false};
  Thread t;
  Signal started;
  t = Thread("self", [&] {
    started.Wait();
    // Runs on t's own thread, so Join sees IsCurrent and returns; the outer Join below does the
    // real join.
    t.Join();
    returned = true;
  });
  started.Close();
  t.Join();
  EXPECT_TRUE(returned.load());
}

struct EscapeCase {
  const char* name;
  void (*body)();
  int status;
  const char* text;
};

TEST(ThreadDeathTest, EscapingExceptionsReachTheHandlerNeverTerminate) {
  // Each death-test child re-runs the test binary from the start instead of forking a process that
  // already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<EscapeCase> cases = {
      {"runtime_error", [] { throw std::runtime_error("disk on fire"); }, 5, "disk on fire"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, 7, "out of memory"},
      {"not an exception", [] { throw 42; }, 5, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          SetThreadEscapeHandler(ExitWithCause);
          Thread t("loader", c.body);
          t.Join();
          ::_exit(0);
        },
        testing::ExitedWithCode(c.status), std::string("\\[loader\\] ") + c.text);
  }
}

TEST(ThreadDeathTest, WithoutAHandlerTheProcessAbortsNamingTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetThreadEscapeHandler(nullptr);
        GuardThreadBody("plan", [] { throw std::runtime_error("boom"); });
      },
      "thread plan ended by an exception: boom");
}

}  // namespace
}  // namespace backup::utils
