// The real nvexport program over a bucket of large documents on the cluster
// emulator: the file writer holds a bounded number of bytes, not of values, and
// what the connections read ahead is bounded for the whole process, so the
// program's peak memory follows neither the documents' size nor the number of
// its threads and nodes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backup/utils/eventually_for_test.h"
#include "testing/program/run_program.h"
#include "testing/program/sanitizers.h"
#include "testing/program/spawn_program.h"
#include "tests/hostile_e2e/tools_on_loopback_for_test.h"

namespace {

using hostile::kJsonFlags;
using hostile::PaddedDocument;
using testcluster::Document;

class ExportMemoryTest : public hostile::ToolsOnLoopbackTest {};

// 300 documents of 2 MB (600 MB) exported over two connection sets: the whole
// bucket reaches the file, and the program never holds more than 300 MB.
TEST_F(ExportMemoryTest, LargeDocumentsExportInBoundedMemory) {
#if NV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  constexpr int kDocs = 300;
  constexpr size_t kDocSize = 2'000'000;
  constexpr long kPeakBoundKiB = 300 * 1024;
  size_t expected_size = 0;
  for (int i = 0; i < kDocs; ++i) {
    std::string value = PaddedDocument(i, kDocSize);
    expected_size += value.size() + (i > 0 ? 1 : 0);
    // One at a time: the test's own copy stays small.
    FindBucket()->Preload({{"k" + std::to_string(i), std::move(value), kJsonFlags}});
  }
  const std::string out = Path("out.json");
  testprogram::Invocation run;
  run.exe = NVEXPORT_BIN;
  run.args = WithCluster({"json", "-f", "lines", "-t", "2", "-o", out});
  run.merge_stderr = true;
  long peak_kib = 0;
  testprogram::Outcome o = testprogram::RunMeasured(run, Path("peak"), &peak_kib);
  ASSERT_EQ(o.status, 0) << o.out;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), expected_size);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kPeakBoundKiB) << "peak resident memory, KiB";
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
}

// Reads the FIFO `path` while `program` runs, at most `bytes_per_second`: an output
// that takes what it is given slower than the cluster sends. Returns the bytes read; a
// program that runs past the test's patience fails the test.
size_t ReadSlowly(const std::string& path, testprogram::Spawned& program, double bytes_per_second) {
  // Opened without waiting for the writer: a program that fails before it opens the
  // FIFO must not leave the test waiting for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd < 0) return 0;
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + 10 * backup::utils::kTestPatience;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      total += static_cast<size_t>(n);
      std::this_thread::sleep_until(
          start +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(total) / bytes_per_second)));
      continue;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the export did not end";
      break;
    }
    if (n < 0) {
      // Open for writing, nothing written yet.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    // No writer: not yet, or no more.
    if (program.Wait(std::chrono::milliseconds(10))) break;
  }
  ::close(fd);
  return total;
}

// Two nodes, 1024 partitions, documents of the largest size.
class ExportReadAheadTest : public hostile::ToolsOnLoopbackTest {
 protected:
  void SetUp() override { StartLoopback(ToolsOptions(1024, 2)); }
};

// Documents of 20 MB exported with their key into a FIFO read at 200 MB/s, by 1, 8, 32
// and 1024 connection sets over two nodes: whatever the number of connections, what they
// read ahead of the writer is bounded for the process as a whole, so the peak stays the
// same. (Bounded per connection instead, each would hold a flow-control window and a
// document larger than it, and its worker another, and the peak would grow with the
// threads.) 1024 sets are 2048 connections and some 10,000 threads, which hold about
// 300 MB between them before a document is read: their bound is that of the largest
// export, 512 MB.
TEST_F(ExportReadAheadTest, WhatConnectionsReadAheadIsBoundedForTheProcess) {
#if NV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  constexpr int kDocs = 16;
  constexpr size_t kDocSize = 20'000'000;
  struct Case {
    const char* threads;
    long peak_bound_kib;
  };
  const Case cases[] = {
      {"1", 256 * 1024}, {"8", 256 * 1024}, {"32", 256 * 1024}, {"1024", 512 * 1024}};
  size_t expected_size = 2;  // "[" and "]"
  for (int i = 0; i < kDocs; ++i) {
    std::string value = PaddedDocument(i, kDocSize);
    // Written with the key as its first field: {"kk":"k<i>", then the rest.
    expected_size += value.size() + 9 + std::to_string(i).size() + (i > 0 ? 2 : 0);
    FindBucket()->Preload({{"k" + std::to_string(i), std::move(value), kJsonFlags}});
  }
  for (const Case& c : cases) {
    const char* threads = c.threads;
    SCOPED_TRACE(std::string("threads: ") + threads);
    const std::string fifo = Path(std::string("out-") + threads);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testprogram::Invocation run;
    run.exe = NVEXPORT_BIN;
    run.args =
        WithCluster({"json", "-f", "list", "--include-key", "kk", "-t", threads, "-o", fifo});
    const std::string report = Path(std::string("peak-") + threads);
    const std::string output = Path(std::string("output-") + threads);
    testprogram::Spawned program(testprogram::Measured(run, report), output);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(ReadSlowly(fifo, program, 200e6), expected_size);
    ASSERT_EQ(program.Wait(backup::utils::kTestPatience), 0) << testprogram::ReadFile(output);
    const long peak_kib = testprogram::ReportedPeakKiB(report);
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, c.peak_bound_kib) << "peak resident memory, KiB";
    RecordProperty(std::string("peak_rss_kib_threads_") + threads, std::to_string(peak_kib));
  }
}

}  // namespace
