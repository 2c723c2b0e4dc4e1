// The real nvexport program over a bucket of large documents on the cluster
// emulator: the file writer holds a bounded number of bytes, not of values, so
// the program's peak memory does not follow the documents' size.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/program/run_program.h"
#include "testing/program/sanitizers.h"
#include "tests/hostile_e2e/tools_on_loopback_for_test.h"

namespace {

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
    std::string value = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
    value += std::string(kDocSize - value.size() - 2, 'p') + "\"}";
    expected_size += value.size() + (i > 0 ? 1 : 0);
    // One at a time: the test's own copy stays small.
    FindBucket()->Preload({{"k" + std::to_string(i), std::move(value), 0x02000006}});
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

}  // namespace
