// The real nvimport program loading documents of the largest size with many threads
// into the cluster emulator: what it holds is bounded by its budget, and a document
// whose write was answered is held by nobody (neither the connection that sent it, nor
// the write record that waits for the next one), so the program's peak memory does not
// grow with its threads.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "testing/program/run_program.h"
#include "testing/program/sanitizers.h"
#include "tests/hostile_e2e/tools_on_loopback_for_test.h"

namespace {

using hostile::PaddedDocument;

class ImportMemoryTest : public hostile::ToolsOnLoopbackTest {};

// Sixteen documents of 20 MB, as lines and as a list, with 64 threads: every one is
// stored, and the program stays far below what sixteen of them take (held after their
// answers, one per connection and one per worker, the peak was above 400 MB).
TEST_F(ImportMemoryTest, LargeDocumentsImportInBoundedMemoryWhateverTheThreads) {
#if NV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  constexpr int kDocs = 16;
  constexpr size_t kDocSize = 20'000'000;
  constexpr long kPeakBoundKiB = 256 * 1024;
  for (const char* format : {"lines", "list"}) {
    SCOPED_TRACE(format);
    const bool list = std::string(format) == "list";
    const std::string in = Path(std::string("in-") + format + ".json");
    {
      std::ofstream out(in, std::ios::binary);
      if (list) out << "[";
      for (int i = 0; i < kDocs; ++i) {
        if (list && i > 0) out << ",";
        out << PaddedDocument(i, kDocSize) << (list ? "" : "\n");
      }
      if (list) out << "]";
      ASSERT_TRUE(out.good());
    }
    testprogram::Invocation run;
    run.exe = NVIMPORT_BIN;
    run.args = WithCluster({"json", "-d", "file://" + in, "-f", format, "-g",
                            std::string(format) + "::%n%", "-t", "64"});
    run.merge_stderr = true;
    long peak_kib = 0;
    testprogram::Outcome o =
        testprogram::RunMeasured(run, Path(std::string("peak-") + format), &peak_kib);
    std::remove(in.c_str());
    ASSERT_EQ(o.status, 0) << o.out;
    for (int i = 0; i < kDocs; ++i) {
      auto doc = FindBucket()->Get(std::string(format) + "::" + std::to_string(i));
      ASSERT_TRUE(doc) << i;
      EXPECT_EQ(doc->value.size(), kDocSize + (list ? 0 : 1)) << i;
    }
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, kPeakBoundKiB) << "peak resident memory, KiB";
    RecordProperty(std::string("peak_rss_kib_") + format, std::to_string(peak_kib));
  }
}

}  // namespace
