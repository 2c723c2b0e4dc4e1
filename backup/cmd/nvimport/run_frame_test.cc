// The run frame's ways out of a run that ends early, each in a process of its
// own: whatever goes wrong on the way, the process ends with status 1 within a
// bound. A run that does not end is ended by SIGALRM after a minute, and fails.

#include "backup/cmd/nvimport/run_frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "backup/jsondata/line_file_writer.h"
#include "backup/utils/flush_on_exit.h"
#include "backup/utils/logging/logging.h"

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

// A file writer whose file refuses its bytes ends the run from its own thread.
// With no watcher to hand that to (none could be set up: too few descriptors
// were left for it), the run still ends on that thread, and never has the writer
// flush there: the flush waits for the writer's thread, that is, for itself.
// The writer is told to close by the flush only on another thread than the
// main one if it is its own.
TEST(RunFrameTest, AnEarlyEndWithoutAWatcherNeverFlushesAWriterOnItsOwnThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        const std::thread::id main = std::this_thread::get_id();
        backup::jsondata::LineFileWriter::TestHooks hooks;
        hooks.closing = [main] {
          if (std::this_thread::get_id() != main) ::_exit(3);
        };
        auto writer = backup::jsondata::LineFileWriter::Create(
            "/dev/full", backup::jsondata::LineFileWriter::kLines, hooks);
        if (!writer.ok()) ::_exit(4);
        // The log takes its descriptor first (it keeps the standard error it
        // started with). Then two are left: fewer than the watcher needs, as
        // many as a pipe of the sanitizers' own takes.
        backup::utils::logging::SetStdoutLogger();
        int spare = 0;
        int fd = 0;
        for (; spare < 2; ++fd) {
          if (::fcntl(fd, F_GETFD) < 0) ++spare;
        }
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const struct rlimit before = limit;
        limit.rlim_cur = static_cast<rlim_t>(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        RunFrame frame("Json import failed: %s\n");
        frame.Prepare(RunSettings());
        // The watcher is gone for good; the sanitizers' checks on both threads below
        // each take a pipe for a moment, and two at once would not fit.
        ::setrlimit(RLIMIT_NOFILE, &before);
        (*writer)->Enqueue("a value that /dev/full refuses");
        (*writer)->Close();
        ::_exit(5);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace nvimport
