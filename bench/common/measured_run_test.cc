/*
 * Checks that RunMeasured reports the child's own peak memory while the parent holds 256 MiB,
 * which a plain fork and wait4 would count for the child. It also checks that the exit status and
 * output of the program come through.
 */
#include "bench/common/measured_run.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace bench {
namespace {

// This is 256 MiB, which becomes 262144 KiB after the >> 10 below.
constexpr size_t kParentBytes = 256u << 20;

// Makes this process hold kParentBytes of resident memory while it lives.
std::unique_ptr<char[]> HoldMemory() {
  std::unique_ptr<char[]> block(new char[kParentBytes]);
  // Writing every byte makes the pages resident, so they count toward the peak.
  std::memset(block.get(), 1, kParentBytes);
  return block;
}

TEST(MeasuredRunTest, PeakIsTheProgramsOwnNotTheParents) {
  auto block = HoldMemory();
  // What a plain fork and wait4 would report: the parent's memory counts for the child.
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_GE(usage.ru_maxrss, static_cast<long>(kParentBytes >> 10));

  MeasuredRun run = RunMeasured({"/bin/true"});
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(run.peak_kib, 0);
  // The bound is a quarter of the parent's block, 65536 KiB.
  EXPECT_LT(run.peak_kib, static_cast<long>(kParentBytes >> 10) / 4);
  // Reading the block after the runs keeps it alive and in use through both measurements.
  EXPECT_GT(block[kParentBytes - 1], 0);
}

TEST(MeasuredRunTest, StatusAndOutputOfTheProgram) {
  char path[] = "/tmp/measured_run_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  MeasuredRun run = RunMeasured({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, path);
  EXPECT_EQ(run.status, 3);
  EXPECT_GT(run.peak_kib, 0);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "out\nerr\n");
  unlink(path);

  EXPECT_EQ(RunMeasured({"/nonexistent/program"}).status, 127);
  // The shell kills itself with signal 9, so the expected status follows the 128 + signal rule.
  EXPECT_EQ(RunMeasured({"/bin/sh", "-c", "kill -9 $$"}).status, 128 + 9);
}

}  // namespace
}  // namespace bench
