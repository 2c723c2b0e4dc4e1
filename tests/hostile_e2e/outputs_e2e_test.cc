// The real programs against the cluster emulator on loopback, writing to
// outputs and to a standard output that stop taking bytes or that are one
// another.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/utils/eventually_for_test.h"
#include "backup/utils/fifo_feeder_for_test.h"
#include "testing/program/run_program.h"
#include "testing/program/spawn_program.h"
#include "tests/hostile_e2e/tools_on_loopback_for_test.h"

namespace {

using backup::utils::Eventually;
using backup::utils::kTestPatience;
using testprogram::ReadFile;

// Both ends of a pipe, closed on exec: a program gets only the end it is handed.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void CloseRead() { Close(0); }
  void CloseWrite() { Close(1); }

 private:
  void Close(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }
  int fds_[2];
};

class OutputsTest : public hostile::ToolsOnLoopbackTest {
 protected:
  // Starts `exe` with the cluster's flags after the sub-command, its standard
  // output and error onto `fd`, or into the file `out` when `fd` is negative.
  std::unique_ptr<testprogram::Spawned> Start(const std::string& exe,
                                              const std::vector<std::string>& args, int fd,
                                              const std::string& out = "") {
    testprogram::Invocation run;
    run.exe = exe;
    run.args = WithCluster(args);
    if (fd >= 0)
      return std::make_unique<testprogram::Spawned>(run, testprogram::Spawned::OutputFd{fd});
    return std::make_unique<testprogram::Spawned>(run, out);
  }
};

// Standard output a pipe that its reader keeps open but does not read, the
// log going there: the run, stuck on its log, still ends on one SIGTERM, with
// status 1, and its errors file holds what was rejected until then.
TEST_F(OutputsTest, AnInterruptEndsARunWhoseStandardOutputIsNotRead) {
  std::string rejected;
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "{bad " + std::to_string(i) + "\n";
  backup::utils::FifoFeeder fifo(Path("in.json"), input);
  ASSERT_TRUE(fifo.ok());
  const std::string errors = Path("errors.json");
  Pipe out;
  auto run = Start(NVIMPORT_BIN,
                   {"json", "-f", "lines", "-g", "%id%", "-t", "2", "-d",
                    "file://" + Path("in.json"), "-e", errors, "-v"},
                   out.write_fd());
  ASSERT_TRUE(run->started());
  out.CloseWrite();
  const int capacity = ::fcntl(out.read_fd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ASSERT_TRUE(Eventually([&] {
    int queued = 0;
    return ::ioctl(out.read_fd(), FIONREAD, &queued) == 0 && queued > capacity - 4096;
  }));
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(kTestPatience), 1);
  const std::string written = ReadFile(errors);
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(written.rfind("{bad ", 0), 0u);
}

}  // namespace
