#include "backup/jsondata/line_file_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "backup/utils/early_end.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/flush_on_exit.h"
#include "backup/utils/run_files.h"
#include "backup/utils/signal.h"
#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::jsondata {
namespace {

using utils::ReadAll;

TEST(LineFileWriterTest, ValuesSeparatedByLineFeedsNoneAtTheEnd) {
  utils::TempDir dir;
  auto path = (dir.path() / "out").string();
  auto w = LineFileWriter::Create(path);
  ASSERT_TRUE(w.ok());
  (*w)->Enqueue("{\"a\":1}");
  (*w)->Enqueue("{bad\n");
  (*w)->Enqueue("[]");
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_EQ(ReadAll(path), "{\"a\":1}\n{bad\n\n[]");
}

// Values of a megabyte and more go to the file as they come rather than through the
// buffer, after what it holds: every value keeps its place.
TEST(LineFileWriterTest, LargeValuesKeepTheirPlaceAmongSmallOnes) {
  utils::TempDir dir;
  auto path = (dir.path() / "out").string();
  auto w = LineFileWriter::Create(path, LineFileWriter::kList);
  ASSERT_TRUE(w.ok());
  const std::vector<std::string> values = {"{\"a\":1}", std::string(2 << 20, 'x'), "{}",
                                           std::string(1 << 20, 'y'), "[]"};
  std::string expected = "[";
  for (const std::string& v : values) {
    (*w)->Enqueue(v);
    expected += (expected.size() > 1 ? ",\n" : "") + v;
  }
  ASSERT_TRUE((*w)->Close().ok());
  ASSERT_TRUE((*w)->Finish().ok());
  EXPECT_TRUE(ReadAll(path) == expected + "]");
}

// No value truncates the file to nothing. A file the writer creates gets mode
// 0660 less the umask; one that was there keeps its own.
TEST(LineFileWriterTest, NoValueGivesAnEmptyFileWithMode0660LessTheUmask) {
  utils::TempDir dir;
  auto existing = dir.Write("out", "old content");
  ::chmod(existing.c_str(), 0644);
  auto fresh = (dir.path() / "fresh").string();
  for (const std::string& path : {existing, fresh}) {
    mode_t old = ::umask(0077);
    auto w = LineFileWriter::Create(path);
    ::umask(old);
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE((*w)->Close().ok());
    EXPECT_EQ(ReadAll(path), "");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, path == fresh ? 0600u : 0644u) << path;
  }
}

TEST(LineFileWriterTest, DevNullKeepsItsMode) {
  struct stat before, after;
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  auto w = LineFileWriter::Create("/dev/null");
  ASSERT_TRUE(w.ok());
  (*w)->Enqueue("x");
  EXPECT_TRUE((*w)->Close().ok());
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_EQ(before.st_mode, after.st_mode);
}

TEST(LineFileWriterTest, MissingDirectoryFailsAtCreation) {
  auto w = LineFileWriter::Create("/nonexistent-dir/errors.json");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().Message().find("such file or directory"), std::string::npos);
}

TEST(LineFileWriterTest, FullDiskIsReportedAtClose) {
  nvlog::LogCapture logs;
  auto w = LineFileWriter::Create("/dev/full");
  ASSERT_TRUE(w.ok());
  (*w)->Enqueue("doc");
  utils::Error e = (*w)->Close();
  EXPECT_TRUE(e.Is(DiskWriteError()));
  ASSERT_NE(e.As<OutputWriteError>(), nullptr);
  EXPECT_EQ(e.As<OutputWriteError>()->path(), "/dev/full");
  EXPECT_EQ(e.Message(),
            "Errors occurred while writting export data to disk, see logs for details: write "
            "/dev/full: no space left on device");
  EXPECT_TRUE(logs.Contains("write /dev/full: no space left on device"));
}

// What the run's failure handler was given, for the test below.
utils::Signal* g_reported = nullptr;
utils::Error* g_report = nullptr;

// A write that fails is reported at once, not at Close, so the run can end
// then. The writer writes nothing more: it takes the values that still come
// (more than its queue holds) and drops them, logs the failure once, and Close
// reports that same failure.
TEST(LineFileWriterTest, AFailedWriteIsReportedAtOnceAndEndsTheFile) {
  nvlog::LogCapture logs;
  utils::Signal reported;
  utils::Error report;
  g_reported = &reported;
  g_report = &report;
  utils::SetEarlyEndHandler([](const utils::Error& e) {
    *g_report = e;
    g_reported->Close();
  });
  auto w = LineFileWriter::Create("/dev/full");
  ASSERT_TRUE(w.ok());
  // Larger than the buffer: written at once.
  (*w)->Enqueue(std::string(LineFileWriter::kBufferSize + 1, 'x'));
  EXPECT_TRUE(reported.WaitFor(utils::kTestPatience));
  for (size_t i = 0; i < 2 * LineFileWriter::kQueueCapacity; ++i) (*w)->Enqueue("doc");
  utils::Error closed = (*w)->Close();
  utils::SetEarlyEndHandler(nullptr);
  EXPECT_TRUE(closed == report);
  EXPECT_EQ(report.Message(),
            "Errors occurred while writting export data to disk, see logs for details: write "
            "/dev/full: no space left on device");
  size_t logged = 0;
  for (const std::string& line : logs.Lines()) logged += line.find("no space left") != line.npos;
  EXPECT_EQ(logged, 1u);
}

// A run that is interrupted has every writer write out what it was given and
// flush it, without the closing text, which Finish then no longer writes; a
// writer already finished has nothing left to do. The values still reach the
// file at Close afterwards only once.
TEST(LineFileWriterTest, FlushOnExitWritesOutWhatWasGivenWithoutClosing) {
  utils::TempDir dir;
  const std::string lines_path = (dir.path() / "lines").string();
  const std::string list_path = (dir.path() / "list").string();
  const std::string closed_path = (dir.path() / "closed").string();
  auto lines = LineFileWriter::Create(lines_path);
  auto list = LineFileWriter::Create(list_path, LineFileWriter::kList);
  auto closed = LineFileWriter::Create(closed_path, LineFileWriter::kList);
  ASSERT_TRUE(lines.ok() && list.ok() && closed.ok());
  for (const char* v : {"{\"a\":1}", "{bad\n", "[]"}) {
    (*lines)->Enqueue(v);
    (*list)->Enqueue(v);
  }
  (*closed)->Enqueue("{}");
  ASSERT_TRUE((*closed)->Close().ok());
  ASSERT_TRUE((*closed)->Finish().ok());
  utils::FlushOnExit::FlushAll(std::chrono::steady_clock::now() + utils::kTestPatience);
  EXPECT_EQ(ReadAll(lines_path), "{\"a\":1}\n{bad\n\n[]");
  EXPECT_EQ(ReadAll(list_path), "[{\"a\":1},\n{bad\n,\n[]");
  EXPECT_EQ(ReadAll(closed_path), "[{}]");
  EXPECT_TRUE((*lines)->Close().ok());
  EXPECT_TRUE((*list)->Close().ok());
  EXPECT_TRUE((*lines)->Finish().ok());
  EXPECT_TRUE((*list)->Finish().ok());
  EXPECT_EQ(ReadAll(lines_path), "{\"a\":1}\n{bad\n\n[]");
  EXPECT_EQ(ReadAll(list_path), "[{\"a\":1},\n{bad\n,\n[]");
}

// A value enqueued just after the writer thread found the queue empty, and the
// end announced (Close, or the flush on exit of an interrupted run) before the
// thread acted on that, is still written: the end is decided with the value
// in view. Closed and finished, the list is whole; flushed on exit, it lacks
// its "]".
TEST(LineFileWriterTest, AValueQueuedAsTheWriterFindsNothingIsWritten) {
  struct Case {
    bool interrupted;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{{false, "[{\"a\":1}]"}, {true, "[{\"a\":1}"}}) {
    utils::TempDir dir;
    const std::string path = (dir.path() / "out").string();
    utils::Signal idle, closing;
    bool first = true;
    LineFileWriter::TestHooks hooks;
    // The writer thread, having found nothing, waits for the end to be announced.
    hooks.idle = [&] {
      if (!std::exchange(first, false)) return;
      idle.Close();
      closing.WaitFor(utils::kTestPatience);
    };
    hooks.closing = [&] { closing.Close(); };
    auto w = LineFileWriter::Create(path, LineFileWriter::kList, hooks);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(idle.WaitFor(utils::kTestPatience));
    (*w)->Enqueue("{\"a\":1}");
    if (c.interrupted) {
      utils::FlushOnExit::FlushAll(std::chrono::steady_clock::now() + utils::kTestPatience);
      EXPECT_EQ(ReadAll(path), c.written) << "flushed on exit";
    }
    EXPECT_TRUE((*w)->Close().ok());
    EXPECT_TRUE((*w)->Finish().ok());
    EXPECT_EQ(ReadAll(path), c.written) << (c.interrupted ? "flushed on exit" : "closed");
  }
}

// A run interrupted while a writer is being made does not wait for that
// writer's thread, which has not started yet and has nothing to write out:
// the flush on exit returns long before its deadline.
TEST(LineFileWriterTest, AWriterWhoseThreadHasNotStartedIsNotWaitedFor) {
  utils::TempDir dir;
  utils::Signal flushed;
  std::thread interrupt;
  LineFileWriter::TestHooks hooks;
  hooks.starting = [&] {
    interrupt = std::thread([&] {
      utils::FlushOnExit::FlushAll(std::chrono::steady_clock::now() + 2 * utils::kTestPatience);
      flushed.Close();
    });
    EXPECT_TRUE(flushed.WaitFor(utils::kTestPatience));
  };
  auto w = LineFileWriter::Create((dir.path() / "out").string(), LineFileWriter::kLines, hooks);
  ASSERT_TRUE(w.ok());
  interrupt.join();
  EXPECT_TRUE((*w)->Close().ok());
}

// An interrupted run's flush on exit ends an output that is standard output with the line
// feed its result line needs, while the run's own thread closes the writer. When that last
// write fails (here its reader is gone), the failure it records is what Finish reports, and
// Close reads it only under the lock the flush writes it under.
TEST(LineFileWriterTest, AnEndThatTheExitFlushFailsIsReadUnderItsLock) {
  nvlog::LogCapture logs;
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  ASSERT_GE(::dup2(pipe_fds[1], STDOUT_FILENO), 0);
  const bool noted = utils::RunFiles::Process().Start({}, {{"--output", "/dev/stdout"}}).value();
  std::atomic<bool> first{true};
  utils::Signal flushing;
  LineFileWriter::TestHooks hooks;
  // The flush on exit comes first: once the writer has written out what it was given, the
  // reader goes, before the end is written.
  hooks.closing = [&] {
    if (!first.exchange(false)) return;
    flushing.Close();
    char c = 0;
    EXPECT_EQ(::read(pipe_fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(pipe_fds[0]);
  };
  auto w = LineFileWriter::Create("/dev/stdout", LineFileWriter::kLines, hooks);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(noted);
  ASSERT_TRUE(w.ok());
  (*w)->Enqueue("x");
  std::thread exit_flush([] {
    utils::FlushOnExit::FlushAll(std::chrono::steady_clock::now() + utils::kTestPatience);
  });
  ASSERT_TRUE(flushing.WaitFor(utils::kTestPatience));
  (*w)->Close();
  exit_flush.join();
  utils::Error finished = (*w)->Finish();
  utils::RunFiles::Process().Start({}, {});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_NE(finished.As<OutputWriteError>(), nullptr);
  EXPECT_EQ(finished.As<OutputWriteError>()->path(), "/dev/stdout");
  EXPECT_NE(finished.Message().find("broken pipe"), std::string::npos) << finished.Message();
}

TEST(LineFileWriterTest, ManyProducersEveryValueOnce) {
  utils::TempDir dir;
  auto path = (dir.path() / "out").string();
  auto w = LineFileWriter::Create(path);
  ASSERT_TRUE(w.ok());
  const int per = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) (*w)->Enqueue(std::to_string(t * per + i));
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE((*w)->Close().ok());
  std::istringstream in(ReadAll(path));
  std::vector<bool> seen(4 * per);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    int v = std::stoi(line);
    EXPECT_FALSE(seen[v]);
    seen[v] = true;
    ++lines;
  }
  EXPECT_EQ(lines, 4 * per);
}

}  // namespace
}  // namespace backup::jsondata
