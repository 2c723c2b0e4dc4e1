#include "nvlog/nvlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace nvlog {
namespace {

class Capture : public Writer {
 public:
  int64_t Write(std::string_view bytes) override {
    std::lock_guard l(mu);
    lines.emplace_back(bytes);
    return static_cast<int64_t>(bytes.size());
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class NvlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<Capture>();
    DisableTime();
    SetOutput(capture);
    SetLevel(kInfo);
  }
  void TearDown() override { SetLevel(kInfo); }
  std::shared_ptr<Capture> capture;
};

void WarnHere() { Warnf("disk %s", "full"); }

TEST_F(NvlogTest, ColouredLineNamesTheCaller) {
  WarnHere();
  ASSERT_EQ(capture->lines.size(), 1u);
  const std::string& line = capture->lines[0];
  const std::string head =
      "\x1b[31mWARN: disk full\x1b[0m\x1b[2m -- nvlog::{anonymous}::WarnHere() at nvlog_test.cc:";
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  EXPECT_EQ(line.substr(line.size() - 5), "\x1b[0m\n");

  Error(backup::utils::NewError("boom"));
  EXPECT_EQ(capture->lines[1].substr(0, 19), "\x1b[31mERRO: boom\x1b[0m");
}

TEST_F(NvlogTest, LevelsFilterBeforeFormatting) {
  struct Case {
    LogLevel level;
    size_t lines;  // Log, Warnf, Error
  } cases[] = {{0, 3}, {1, 2}, {2, 1}, {3, 0}};
  for (const auto& c : cases) {
    capture->lines.clear();
    SetLevel(c.level);
    Log("info %d", 1);
    Warnf("warn");
    auto err = backup::utils::NewError("e");
    EXPECT_EQ(Error(err), err);
    EXPECT_EQ(capture->lines.size(), c.lines) << "level " << c.level;
  }
  SetLevel(kInfo);
  capture->lines.clear();
  EXPECT_FALSE(Error(backup::utils::Error()));
  EXPECT_TRUE(capture->lines.empty());
}

TEST_F(NvlogTest, InfoLineGetsOneLineFeed) {
  Log("plain");
  Log("ends\n");
  Log("(Plan) %s took %d", "x", 3);
  EXPECT_EQ(capture->lines, (std::vector<std::string>{"plain\n", "ends\n", "(Plan) x took 3\n"}));
}

TEST_F(NvlogTest, WarnJoinsValuesLikePrint) {
  Warn("a", 1);
  Warn(1, 2);
  Warn("a", "b", 3, 4);
  auto message = [&](size_t i) {
    const std::string& l = capture->lines[i];
    return l.substr(11, l.find("\x1b[0m") - 11);
  };
  EXPECT_EQ(message(0), "a1");
  EXPECT_EQ(message(1), "1 2");
  EXPECT_EQ(message(2), "ab3 4");
}

TEST(CallInfoTest, TextCutsPaths) {
  struct Case {
    CallInfo info;
    std::string text;
  } cases[] = {
      {{"", "", 0}, "???"},
      {{"main", "C:\\src\\tool\\main.go", 7}, "main() at main.go:7"},
      {{"github/x/plan.(*Plan).Run", "/a/b/plan.go", 12}, "plan.(*Plan).Run() at plan.go:12"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.Text(), c.text);
}

TEST(CallInfoTest, QualifiedNameWithoutReturnTypeOrParameters) {
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"void backup::plan::Plan::Execute(int) const", "backup::plan::Plan::Execute"},
      {"int main()", "main"},
      {"std::vector<int, std::allocator<int> > ns::F(std::map<int, int>)", "ns::F"},
      // clang's spelling of an anonymous namespace reads like gcc's.
      {"void ns::(anonymous namespace)::G(int)", "ns::{anonymous}::G"},
      {"void (anonymous namespace)::H()", "{anonymous}::H"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.pretty), c.name);
  auto here = CallInfoFrom(std::source_location::current());
  EXPECT_EQ(
      here.funcname,
      "nvlog::{anonymous}::CallInfoTest_QualifiedNameWithoutReturnTypeOrParameters_Test::TestBody");
}

TEST_F(NvlogTest, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Log("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture->lines.size(), 800u);
  for (const auto& l : capture->lines) EXPECT_EQ(l.rfind("thread ", 0), 0u);
}

// A writer whose line never leaves: it holds the line writer's lock for good.
class Stuck : public Writer {
 public:
  int64_t Write(std::string_view) override {
    entered = true;
    for (;;) ::pause();
  }
  std::atomic<bool> entered{false};
};

// A pipe that nobody reads, filled to the brim: a write to it would wait for good.
int FullPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  return fds[1];
}

// The last line of a process, or a line logged under BoundedLines, given until
// a deadline already past does not wait: neither for a line writer that
// another thread holds (its line stuck in a destination that does not take
// it) nor for a destination that takes nothing. A run that waits is ended by
// SIGALRM, and fails.
TEST(LogLastTest, NeverWaitsPastItsDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool held;  // else the destination is full
    bool last;  // LogLast, else a warning under BoundedLines
  } cases[] = {
      {"last line, line writer held", true, true},
      {"last line, destination full", false, true},
      {"bounded warning, line writer held", true, false},
      {"bounded warning, destination full", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::alarm(60);
          DisableTime();
          SetLevel(kInfo);
          if (c.held) {
            auto stuck = std::make_shared<Stuck>();
            SetOutput(stuck);
            std::thread([] { Log("a line that never leaves"); }).detach();
            while (!stuck->entered) std::this_thread::yield();
          } else {
            SetOutput(std::make_shared<FdWriter>(FullPipe()));
          }
          const auto now = std::chrono::steady_clock::now();
          if (c.last) {
            LogLast("failed", now);
          } else {
            BoundedLines bound(now);
            Warnf("interrupted");
          }
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
}  // namespace nvlog
