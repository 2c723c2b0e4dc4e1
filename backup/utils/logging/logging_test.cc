/*
 * Tests the logging setup by running each body that redirects the process's descriptors in a
 * forked child through InChild, whose standard output goes to a temporary file, then reading that
 * file and the log back in the parent. Timestamp is checked in the test process under several TZ
 * settings. The log file cases check appending across runs, permissions, standard error going to
 * the log, failure to open, and the one notice written when the log refuses lines. The standard
 * output logger is checked for the order of its lines.
 */
#include "backup/utils/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>

#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/nvlog.h"

namespace backup::utils::logging {
namespace {

// The process id in the name keeps test processes that run at the same time from sharing files.
std::string TempPath(const std::string& name) {
  std::string dir = ::testing::TempDir();
  return dir + "/" + name + "." + std::to_string(::getpid());
}

using utils::ReadAll;

// Runs `body` in a child whose standard output goes to `stdout_path`, so that
// redirections of the process's descriptors cannot disturb the test runner.
// Whatever this process still holds in its own buffers is flushed first: a child would
// otherwise inherit it and write it into its file as its own output.
int InChild(const std::string& stdout_path, const std::function<int()>& body) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    // The body's return value becomes the exit status the parent sees; stdout is flushed by hand
    // because _exit skips stdio's flush at exit.
    int rc = body();
    std::fflush(stdout);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, or a failed fork, reports -1, which no body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LoggingTest, ChildOutputHoldsOnlyWhatTheChildWrote) {
  std::string out = TempPath("child.out");
  // No line end: buffered whether standard output is a terminal, a pipe or a file.
  std::printf("parent text not yet flushed, ");
  ASSERT_EQ(InChild(out,
                    [] {
                      std::printf("child text\n");
                      return 0;
                    }),
            0);
  std::printf("then the line ends\n");
  // The parent's unflushed text was flushed to the parent's own output before the fork, so the
  // child's file holds only its own line.
  EXPECT_EQ(ReadAll(out), "child text\n");
  ::unlink(out.c_str());
}

TEST(LoggingTest, TimestampIsLocalTimeWithOffset) {
  ::setenv("TZ", "EET-2", 1);
  ::tzset();
  // 2017-05-04T11:15:09.042Z
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1493896509042LL));
  // POSIX TZ offsets are west-positive, so "EET-2" is two hours ahead of UTC: 11:15 becomes 13:15.
  EXPECT_EQ(Timestamp(when), "2017-05-04T13:15:09.042+02:00");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(Timestamp(when), "2017-05-04T11:15:09.042+00:00");
  ::setenv("TZ", "XST+3:30", 1);
  ::tzset();
  // "XST+3:30" is three and a half hours behind UTC: 11:15 becomes 07:45 with offset -03:30.
  EXPECT_EQ(Timestamp(when), "2017-05-04T07:45:09.042-03:30");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LoggingTest, LogFileAppendsAcrossRunsAndTakesStderr) {
  std::string log = TempPath("nv.log");
  std::string out = TempPath("nv.out");
  ::unlink(log.c_str());
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(InChild(out,
                      [&] {
                        ::umask(0077);
                        auto r = SetLogFile(log);
                        if (!r.ok()) return 2;
                        nvlog::Log("run %d", run);
                        nvlog::Warnf("careful");
                        std::fputs("from stderr\n", stderr);
                        std::fflush(stderr);
                        return 0;
                      }),
              0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The child's umask of 0077 takes the group bits from 0660, leaving 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // 0660 less the umask
  std::string text = ReadAll(log);
  std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  // Each run adds three lines: its log line, its warning and the raw standard error line.
  ASSERT_EQ(all.size(), 6u) << text;
  for (size_t i : {0u, 1u, 3u, 4u}) EXPECT_TRUE(std::regex_search(all[i], stamp)) << all[i];
  // The timestamp is 29 characters, as in "2017-05-04T13:15:09.042+02:00", and a blank follows, so
  // the message starts at offset 30.
  EXPECT_EQ(all[0].substr(30), "run 0");
  EXPECT_EQ(all[1].substr(30, 11), "\x1b[31mWARN: ");
  EXPECT_EQ(all[2], "from stderr");
  EXPECT_EQ(all[3].substr(30), "run 1");
  // Log lines and standard error both went to the file, so nothing reached standard output.
  EXPECT_EQ(ReadAll(out), "");
  ::unlink(log.c_str());
  ::unlink(out.c_str());
}

TEST(LoggingTest, ExistingLogFileKeepsItsPermissions) {
  std::string log = TempPath("nv-keep.log");
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::fchmod(fd, 0644);
  ::close(fd);
  ASSERT_EQ(InChild(TempPath("nv-keep.out"), [&] { return SetLogFile(log).ok() ? 0 : 2; }), 0);
  struct stat st {};
  ::stat(log.c_str(), &st);
  // The creation mode only applies when O_CREAT makes the file, so the 0644 set beforehand stays.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::unlink(log.c_str());
}

TEST(LoggingTest, UnopenableLogFileChangesNothing) {
  // Safe to run in the test process: a failed SetLogFile redirects nothing.
  auto r = SetLogFile("/nonexistent-dir/x/nv.log");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("/nonexistent-dir/x/nv.log"), std::string::npos);
}

// A log that stops taking lines (a full disk, a reader that went away) is said once on
// the standard error the run started with, naming the file and the cause; the run goes on.
TEST(LoggingTest, ALogFileThatRefusesItsLinesIsSaidOnceOnStandardError) {
  struct Case {
    const char* name;
    bool broken_pipe;  // else /dev/full
    const char* cause;
  };
  for (const Case& c :
       {Case{"full", false, "no space left on device"}, Case{"no reader", true, "broken pipe"}}) {
    SCOPED_TRACE(c.name);
    const std::string err = TempPath("nv-lost.err");
    std::string log = "/dev/full";
    ASSERT_EQ(InChild(TempPath("nv-lost.out"),
                      [&] {
                        ::signal(SIGPIPE, SIG_IGN);
                        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                        ::dup2(fd, STDERR_FILENO);
                        ::close(fd);
                        if (c.broken_pipe) {
                          int ends[2];
                          if (::pipe(ends) != 0) return 3;
                          ::close(ends[0]);
                          log = "/dev/fd/" + std::to_string(ends[1]);
                        }
                        if (!SetLogFile(log).ok()) return 2;
                        for (int i = 0; i < 3; ++i) nvlog::Log("line %d", i);
                        std::fputs("from stderr\n", stderr);
                        std::fflush(stderr);
                        return 0;
                      }),
              0);
    // The pipe's descriptor number is known only in the child, so only the path's prefix is
    // matched.
    if (c.broken_pipe) log = "/dev/fd/";  // the descriptor's number is the child's
    const std::string text = ReadAll(err);
    // Three refused log lines and the refused standard error line yield a single notice line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("log file " + log), std::string::npos) << text;
    // Checked lowers the first letter of strerror's text, hence the lower-case causes.
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    ::unlink(err.c_str());
  }
}

TEST(LoggingTest, StdoutLoggerKeepsOrderWithConsoleText) {
  std::string out = TempPath("nv-order.out");
  ASSERT_EQ(InChild(out,
                    [] {
                      // Line-buffered stdout and the flush in Stamped keep printf text and log
                      // lines in the order written.
                      SetStdoutLogger();
                      std::printf("first\n");
                      nvlog::Log("second");
                      std::printf("third\n");
                      std::fputs("fourth\n", stderr);
                      std::fflush(stderr);
                      return 0;
                    }),
            0);
  std::string text = ReadAll(out);
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  ASSERT_EQ(all.size(), 4u) << text;
  EXPECT_EQ(all[0], "first");
  EXPECT_EQ(all[1].substr(30), "second");
  EXPECT_EQ(all[2], "third");
  EXPECT_EQ(all[3], "fourth");
  ::unlink(out.c_str());
}

}  // namespace
}  // namespace backup::utils::logging
