// The run frame's ways out of a run that ends early, each in a process of its
// own: whatever goes wrong on the way, the process ends with status 1 within a
// bound. A run that does not end is ended by SIGALRM after a minute, and fails.

#include "backup/cmd/nvimport/run_frame.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "backup/utils/flush_on_exit.h"

namespace nvimport {
namespace {

// The flush of an interrupted run throws: the thread that took the interrupt
// ends the run itself instead of waiting for an end that nobody else brings.
TEST(RunFrameTest, AnInterruptWhoseFlushFailsStillEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        RunFrame frame("Json export failed: %s\n");
        frame.Prepare(RunSettings());
        backup::utils::FlushOnExit failing(
            [](std::chrono::steady_clock::time_point) { throw std::runtime_error("no memory"); });
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace nvimport
