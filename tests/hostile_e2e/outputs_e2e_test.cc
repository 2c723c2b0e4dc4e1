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
using hostile::kJsonFlags;
using testcluster::Document;
using testprogram::LastLineOf;
using testprogram::ReadFile;

constexpr char kWriteFailed[] =
    "Errors occurred while writting export data to disk, see logs for details: write ";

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

// Reads `fd` until `n` bytes came (all of it for the largest size) or its end,
// waiting at most the test's patience for each piece.
std::string ReadUpTo(int fd, size_t n = std::string::npos) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kTestPatience.count() * 1000)) <= 0) break;
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r < 0 && errno == EAGAIN) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// The lines of `text`, sorted: what an export writes in the order its
// partitions come.
std::vector<std::string> SortedLines(const std::string& text, const std::string& separator) {
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + separator.size();
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class OutputsTest : public hostile::ToolsOnLoopbackTest {
 protected:
  // The bucket's documents, about 150 bytes each: far more than a pipe holds.
  std::vector<std::string> PreloadDocs(int n) {
    const std::string pad(120, 'p');
    std::vector<Document> docs;
    std::vector<std::string> values;
    for (int i = 0; i < n; ++i) {
      values.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
      docs.push_back({"k" + std::to_string(i), values.back(), kJsonFlags});
    }
    FindBucket()->Preload(docs);
    std::sort(values.begin(), values.end());
    return values;
  }

  // A lines file of `n` documents and `n` lines that are not JSON, about 100
  // bytes each, in turn; `rejected` gets the errors file those make, with one
  // loader.
  std::string ImportInput(int n, std::string* rejected) {
    const std::string pad(90, 'x');
    std::string input;
    for (int i = 0; i < n; ++i) {
      input += "{\"id\":\"" + std::to_string(i) + "\"}\n";
      const std::string bad = "{bad " + std::to_string(i) + pad + "\n";
      input += bad;
      *rejected += (i > 0 ? "\n" : "") + bad;
    }
    return input;
  }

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

// An export file or errors file that stops taking bytes: standard output a
// pipe whose reader closes it after 100 bytes, a FIFO whose reader goes away,
// a full device. Each run ends with status 1, its failure line in the log
// naming the file and the cause.
TEST_F(OutputsTest, AnOutputThatRefusesItsBytesFailsTheRun) {
  PreloadDocs(3000);
  std::string rejected;
  const std::string input = "file://" + dir_.Write("in.json", ImportInput(2000, &rejected));
  enum Target { kStdoutPipe, kFifo, kDevFull };
  struct Case {
    std::string name;
    bool import;
    Target target;
    std::string reason;
  } cases[] = {
      {"export to standard output", false, kStdoutPipe, "broken pipe"},
      {"export to a FIFO", false, kFifo, "broken pipe"},
      {"errors file a FIFO", true, kFifo, "broken pipe"},
      {"export to a full device", false, kDevFull, "no space left on device"},
      {"errors file on a full device", true, kDevFull, "no space left on device"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string log = Path(tag + ".log");
    std::string path = c.target == kStdoutPipe ? "/dev/stdout" : "/dev/full";
    int reader = -1;
    Pipe out;
    if (c.target == kFifo) {
      path = Path(tag + ".fifo");
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else if (c.target == kStdoutPipe) {
      reader = out.read_fd();
    }
    const std::vector<std::string> args =
        c.import ? std::vector<std::string>{"json", "-f",  "lines", "-g", "%id%", "-t", "1",
                                            "-d",   input, "-e",    path, "-l",   log}
                 : std::vector<std::string>{"json", "-f", "lines", "-o", path, "-l", log};
    auto run = Start(c.import ? NVIMPORT_BIN : NVEXPORT_BIN, args,
                     c.target == kStdoutPipe ? out.write_fd() : -1, Path(tag + ".out"));
    ASSERT_TRUE(run->started());
    out.CloseWrite();
    if (reader >= 0) {
      EXPECT_EQ(ReadUpTo(reader, 100).size(), 100u);
      if (c.target == kFifo) ::close(reader);
      out.CloseRead();
    }
    if (run->Wait(kTestPatience) != 1) {
      ADD_FAILURE() << "not ended with status 1: " << LastLineOf(ReadFile(log));
      continue;
    }
    EXPECT_EQ(LastLineOf(ReadFile(log)).substr(30),
              std::string(c.import ? "Json import" : "Json export") + " failed: " + kWriteFailed +
                  path + ": " + c.reason + "\n")
        << ReadFile(log);
  }
}

// Standard output a pipe whose reader goes away early: the log lines that it
// no longer takes are dropped, and the import goes on to its end, its errors
// file whole and its status its own.
TEST_F(OutputsTest, AStandardOutputThatGoesAwayDoesNotEndTheRun) {
  std::string rejected;
  const std::string input = "file://" + dir_.Write("in.json", ImportInput(2000, &rejected));
  const std::string errors = Path("errors.json");
  Pipe out;
  auto run =
      Start(NVIMPORT_BIN,
            {"json", "-f", "lines", "-g", "%id%", "-t", "1", "-d", input, "-e", errors, "-v"},
            out.write_fd());
  ASSERT_TRUE(run->started());
  out.CloseWrite();
  EXPECT_EQ(ReadUpTo(out.read_fd(), 100).size(), 100u);
  out.CloseRead();
  EXPECT_EQ(run->Wait(kTestPatience), 1);
  EXPECT_TRUE(ReadFile(errors) == rejected) << ReadFile(errors).size() << " bytes";
  EXPECT_EQ(FindBucket()->LiveCount(), 2000u);
}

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

// An output that is the program's own standard output (named /dev/stdout, or
// the very file standard output was sent to) is written through it: the data
// first, then the result line on a line of its own, byte for byte, also when
// the run fails. Standard output a file, and a pipe.
TEST_F(OutputsTest, AnOutputThatIsStandardOutputComesBeforeTheResultLine) {
  const std::vector<std::string> docs = PreloadDocs(300);
  std::string rejected;
  // Last, a document without a key: written compacted, without its line feed.
  const std::string input =
      "file://" + dir_.Write("in.json", ImportInput(300, &rejected) + "{ \"no\": \"id\" }\n");
  rejected += "\n{\"no\":\"id\"}";
  const std::string exported = "Json exported to `/dev/stdout` successfully\n";
  struct Case {
    std::string name;
    bool import;
    std::string format;
    bool pipe;
    bool refused = false;  // every stream is refused: the export fails
  } cases[] = {
      {"export, lines, into a file", false, "lines", false},
      {"export, list, into a file", false, "list", false},
      {"export, lines, into a pipe", false, "lines", true},
      {"errors file, into a file", true, "lines", false},
      {"export that fails, list, into a file", false, "list", false, true},
  };
  const std::string failed =
      " failed: Some errors occurred while transfering data, see logs for more details\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string log = Path(tag + ".log");
    const std::string file = Path(tag + ".out");
    const std::vector<std::string> args =
        c.import
            ? std::vector<std::string>{"json", "-f",  "lines", "-g",          "%id%", "-t", "1",
                                       "-d",   input, "-e",    "/dev/stdout", "-l",   log}
            : std::vector<std::string>{"json", "-f", c.format, "-o", "/dev/stdout", "-l", log};
    SetFaults([&](testcluster::FaultSpec& f) { f.dcp_rollback = c.refused; });
    Pipe out;
    auto run =
        Start(c.import ? NVIMPORT_BIN : NVEXPORT_BIN, args, c.pipe ? out.write_fd() : -1, file);
    ASSERT_TRUE(run->started());
    out.CloseWrite();
    std::string got;
    if (c.pipe) got = ReadUpTo(out.read_fd());
    if (!run->Wait(kTestPatience).has_value()) {
      ADD_FAILURE() << "did not end";
      continue;
    }
    if (!c.pipe) got = ReadFile(file);
    if (c.import) {
      EXPECT_TRUE(got == rejected + "\nJson import" + failed) << LastLineOf(got);
      continue;
    }
    if (c.refused) {
      // An open list: the failure line does not follow its "[" on its line.
      EXPECT_EQ(got, "[\nJson export" + failed);
      continue;
    }
    if (got.size() <= exported.size() || got.substr(got.size() - exported.size()) != exported) {
      ADD_FAILURE() << "ends with " << LastLineOf(got).substr(0, 200);
      continue;
    }
    std::string data = got.substr(0, got.size() - exported.size());
    if (data.back() != '\n') {
      ADD_FAILURE() << "the result line follows the last document on its line";
      continue;
    }
    data.pop_back();
    if (c.format == "list") {
      ASSERT_EQ(data.front(), '[');
      ASSERT_EQ(data.back(), ']');
      data = data.substr(1, data.size() - 2);
    }
    EXPECT_EQ(SortedLines(data, c.format == "list" ? ",\n" : "\n"), docs);
  }
}

// An output that is standard output, and no log file: the log lines (a warning of
// the export, the information lines of a verbose import) go to standard error, so
// that none lands inside what the run writes there, which holds the data and then
// the result line only.
TEST_F(OutputsTest, LogLinesStayOutOfAnOutputThatIsStandardOutput) {
  std::vector<std::string> docs = PreloadDocs(300);
  FindBucket()->Preload({{"not-json", "not json", kJsonFlags}});
  std::string rejected;
  const std::string input = "file://" + dir_.Write("in.json", ImportInput(300, &rejected));
  const std::string failed =
      " failed: Some errors occurred while transfering data, see logs for more details\n";
  struct Case {
    std::string name;
    bool import;
    std::string want;
  } cases[] = {
      {"export with a warning", false, ""},
      // The last rejected line keeps its own line feed.
      {"verbose import", true, rejected + "Json import" + failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testprogram::Invocation run;
    run.exe = c.import ? NVIMPORT_BIN : NVEXPORT_BIN;
    run.args = WithCluster(
        c.import ? std::vector<std::string>{"json", "-f", "lines", "-g", "%id%", "-t", "1", "-d",
                                            input, "-e", "/dev/stdout", "-v"}
                 : std::vector<std::string>{"json", "-f", "lines", "-o", "/dev/stdout"});
    const testprogram::Outcome o = testprogram::Run(run);
    EXPECT_EQ(o.status, c.import ? 1 : 0);
    EXPECT_EQ(o.out.find("WARN"), std::string::npos);
    if (c.import) {
      EXPECT_TRUE(o.out == c.want) << LastLineOf(o.out);
      continue;
    }
    const std::string exported = "Json exported to `/dev/stdout` successfully\n";
    ASSERT_GT(o.out.size(), exported.size());
    EXPECT_EQ(o.out.substr(o.out.size() - exported.size()), exported);
    std::string data = o.out.substr(0, o.out.size() - exported.size());
    ASSERT_EQ(data.back(), '\n');
    data.pop_back();
    EXPECT_EQ(SortedLines(data, "\n"), docs);
  }
}

}  // namespace
