// The real programs interrupted from outside while they run against the
// cluster emulator on loopback: on SIGINT, SIGTERM or SIGHUP a run writes out what it
// holds (the errors file, the export file), prints its failure line with the
// cause "interrupted" and exits with status 1; a second signal ends it at once.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class InterruptTest : public hostile::ToolsOnLoopbackTest {
 protected:
  // Starts `exe` with the cluster's flags after the sub-command and `env`; its
  // console output goes to "<name>.out".
  std::unique_ptr<testprogram::Spawned> Start(const std::string& exe,
                                              const std::vector<std::string>& args,
                                              const std::string& name,
                                              std::map<std::string, std::string> env = {}) {
    testprogram::Invocation run;
    run.exe = exe;
    run.args = WithCluster(args);
    run.env = std::move(env);
    return std::make_unique<testprogram::Spawned>(run, Path(name + ".out"));
  }
};

// An import reading a FIFO whose end never comes, its rejected lines flowing
// to the errors file: interrupted (by each of the signals that stop a run)
// once the log has reported a thousand, the
// errors file holds every line reported, byte for byte, in the order read (one
// loader).
TEST_F(InterruptTest, AnInterruptedImportKeepsEveryRejectedLineReported) {
  SetFaults([](testcluster::FaultSpec& f) { f.answer_delay_ms = 200; });
  constexpr int kLines = 200000;
  std::string input;
  std::vector<std::string> rejected;
  for (int i = 0; i < kLines; ++i) {
    if (i % 2 == 0) {
      input += "{\"id\":\"" + std::to_string(i) + "\"}\n";
    } else {
      rejected.push_back("{bad " + std::to_string(i) + "\n");
      input += rejected.back();
    }
  }
  // A closed terminal or a dropped session (SIGHUP) stops a run as the user does.
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "term"}, {SIGINT, "int"}, {SIGHUP, "hup"}};
  for (const auto& [signo, name] : signals) {
    // Held open once fed: the program never sees the end of its input.
    backup::utils::FifoFeeder fifo(Path(name + "-in.json"), input);
    ASSERT_TRUE(fifo.ok());
    const std::string dataset = "file://" + Path(name + "-in.json");
    const std::string errors = Path(name + "-errors.json");
    const std::string log = Path(name + ".log");
    auto run = Start(
        NVIMPORT_BIN,
        {"json", "-f", "lines", "-g", "%id%", "-t", "1", "-d", dataset, "-e", errors, "-l", log},
        name);
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(Eventually([&] { return Count(ReadFile(log), "ERRO: ") >= 1000; }))
        << ReadFile(log);
    ASSERT_FALSE(run->Wait(std::chrono::milliseconds(0))) << "ended before the signal";
    run->Signal(signo);
    ASSERT_EQ(run->Wait(kTestPatience), 1) << ReadFile(Path(name + ".out"));
    EXPECT_EQ(LastLineOf(ReadFile(Path(name + ".out"))), "Json import failed: interrupted\n");
    const std::string logged = ReadFile(log);
    EXPECT_EQ(LastLineOf(logged).substr(30), "Json import failed: interrupted\n");
    // Every rejection reported was written; one more may have been written
    // before its report.
    const size_t reported = Count(logged, "ERRO: ");
    const std::string written = ReadFile(errors);
    size_t lines = 0;
    std::string expected;
    while (expected.size() < written.size() && lines < rejected.size()) {
      if (lines > 0) expected += "\n";
      expected += rejected[lines++];
    }
    EXPECT_EQ(written, expected) << name;
    EXPECT_GE(lines, reported) << name;
    EXPECT_LE(lines, reported + 1) << name;
  }
}

// An export whose connection goes silent half-way: interrupted once a
// partition has been streamed whole, the file holds, byte for byte, every
// document of each partition the log reports streamed, each once, and
// nothing else but stored documents.
TEST_F(InterruptTest, AnInterruptedExportKeepsWhatWasStreamed) {
  // About 200 a partition: the cluster sends each whole in one go, one
  // partition after the other, until half of them went out.
  constexpr int kDocs = 3200;
  std::vector<Document> docs;
  for (int i = 0; i < kDocs; ++i) {
    docs.push_back({"k" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}", kJsonFlags});
  }
  FindBucket()->Preload(docs);
  SetFaults([](testcluster::FaultSpec& f) { f.dcp_stall_after_items = kDocs / 2; });
  std::map<int, std::set<std::string>> by_partition;
  std::set<std::string> stored;
  for (const Document& d : FindBucket()->Dump()) {
    by_partition[d.partition].insert(d.value);
    stored.insert(d.value);
  }
  const std::string out = Path("out.json");
  const std::string log = Path("export.log");
  auto run =
      Start(NVEXPORT_BIN, {"json", "-f", "lines", "-t", "1", "-o", out, "-l", log}, "export");
  ASSERT_TRUE(run->started());
  const std::string streamed = "Stream closed because all items were streamed";
  ASSERT_TRUE(Eventually([&] { return Count(ReadFile(log), streamed) >= 1; })) << ReadFile(log);
  ASSERT_FALSE(run->Wait(std::chrono::milliseconds(0))) << "ended before the signal";
  run->Signal(SIGTERM);
  ASSERT_EQ(run->Wait(kTestPatience), 1) << ReadFile(Path("export.out"));
  EXPECT_EQ(LastLineOf(ReadFile(Path("export.out"))), "Json export failed: interrupted\n");

  std::set<std::string> written;
  std::istringstream lines(ReadFile(out));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(stored.count(line)) << line;
    EXPECT_TRUE(written.insert(line).second) << "twice: " << line;
  }
  const std::string logged = ReadFile(log);
  size_t whole = 0;
  for (const auto& [partition, values] : by_partition) {
    if (logged.find("(vb " + std::to_string(partition) + ") " + streamed) == std::string::npos) {
      continue;
    }
    ++whole;
    for (const std::string& v : values) EXPECT_TRUE(written.count(v)) << partition << ": " << v;
  }
  EXPECT_GE(whole, 1u);
  EXPECT_LT(written.size(), stored.size());
}

// An import whose input is a FIFO that no writer has opened yet waits for
// one before it writes anything: a signal then ends it with its failure line,
// status 1, the errors file as it was and no log file made.
TEST_F(InterruptTest, AnImportWaitingForItsInputToOpenEndsTouchingNothing) {
  const std::string fifo = Path("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string errors = dir_.Write("errors.json", "earlier\n");
  const std::string log = Path("waiting.log");
  // The program makes this file as it comes to the FIFO's open.
  const std::string opening = Path("opening");
  auto run =
      Start(NVIMPORT_BIN,
            {"json", "-f", "lines", "-g", "%id%", "-d", "file://" + fifo, "-e", errors, "-l", log},
            "waiting",
            {{"LD_PRELOAD", ANNOUNCE_OPEN_PRELOAD},
             {"NV_ANNOUNCE_OPEN_PATH", fifo},
             {"NV_ANNOUNCE_OPEN_MARKER", opening},
             // An AddressSanitizer runtime loaded as a library would otherwise refuse
             // to come after the preloaded one.
             {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  ASSERT_TRUE(run->started());
  // Its main thread has come to the opening of the FIFO, which never ends without a
  // writer: the signal finds it in that wait or about to enter it, and ends the run
  // either way.
  struct stat st {};
  ASSERT_TRUE(Eventually([&] { return ::stat(opening.c_str(), &st) == 0; }));
  ASSERT_FALSE(run->Wait(std::chrono::milliseconds(0))) << ReadFile(Path("waiting.out"));
  run->Signal(SIGINT);
  ASSERT_EQ(run->Wait(kTestPatience), 1) << ReadFile(Path("waiting.out"));
  EXPECT_EQ(ReadFile(Path("waiting.out")), "Json import failed: interrupted\n");
  EXPECT_EQ(ReadFile(errors), "earlier\n");
  EXPECT_NE(::stat(log.c_str(), &st), 0);
}

// A second signal while the first one's writing out is held up (the errors
// file is a FIFO whose reader never reads) ends the program at once, by the
// signal.
TEST_F(InterruptTest, ASecondSignalEndsTheRunAtOnce) {
  SetFaults([](testcluster::FaultSpec& f) { f.answer_delay_ms = 200; });
  std::string input;
  // More than the pipe takes: writing them out cannot end.
  const std::string pad(20000, 'x');
  for (int i = 0; i < 400; ++i) {
    input += i % 2 == 0 ? "{\"id\":\"" + std::to_string(i) + "\"}\n" : "{bad " + pad + "\n";
  }
  const std::string dataset = "file://" + dir_.Write("in.json", input);
  const std::string fifo = Path("errors.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string log = Path("second.log");
  auto run =
      Start(NVIMPORT_BIN,
            {"json", "-f", "lines", "-g", "%id%", "-t", "1", "-d", dataset, "-e", fifo, "-l", log},
            "second");
  ASSERT_TRUE(run->started());
  ASSERT_TRUE(Eventually([&] { return Count(ReadFile(log), "ERRO: ") >= 10; })) << ReadFile(log);
  run->Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("Interrupted: ") != std::string::npos; }));
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(kTestPatience), 128 + SIGTERM) << ReadFile(Path("second.out"));
  EXPECT_EQ(ReadFile(Path("second.out")).find("import failed"), std::string::npos);
  ::close(reader);
}

// A test runner may have the signals ignored or blocked (a background job
// of a shell ignores SIGINT), and the program would inherit that: it starts
// with every signal at its default and none blocked.
TEST(SpawnedTest, TheProgramStartsWithDefaultSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  backup::utils::TempDir dir;
  const std::string out = (dir.path() / "status").string();
  testprogram::Invocation run;
  run.exe = "/bin/cat";
  run.args = {"/proc/self/status"};
  std::optional<int> status;
  {
    testprogram::Spawned cat(run, out);
    ASSERT_TRUE(cat.started());
    status = cat.Wait(kTestPatience);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ASSERT_EQ(status, 0);
  const uint64_t ours = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
  std::map<std::string, uint64_t> masks;
  std::istringstream lines(ReadFile(out));
  for (std::string line; std::getline(lines, line);) {
    for (const char* field : {"SigIgn:", "SigBlk:"}) {
      if (line.rfind(field, 0) == 0) masks[field] = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  ASSERT_EQ(masks.size(), 2u) << ReadFile(out);
  EXPECT_EQ(masks["SigIgn:"] & ours, 0u);
  EXPECT_EQ(masks["SigBlk:"] & ours, 0u);
}

}  // namespace
