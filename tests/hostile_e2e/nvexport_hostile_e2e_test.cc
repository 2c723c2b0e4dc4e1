// The real nvexport program over values a bucket may hold but a tree of them would not
// fit in memory, against the cluster emulator on loopback: values nested ten million
// levels deep, exported with their key (--include-key), are written anew without their
// tree, in bounded memory, each exactly in the encoding the format gives.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "backup/utils/temp_dir_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"
#include "testing/program/run_program.h"
#include "testing/program/sanitizers.h"

namespace {

using testcluster::Document;
using testcluster::TestClusterOptions;
using testprogram::Outcome;

constexpr uint32_t kJsonFlags = 0x02000006;

class NvexportHostileTest : public testcluster::LoopbackClusterTest {
 protected:
  void SetUp() override {
    TestClusterOptions options = LoopbackOptions(1, "beer", 64);
    options.spec.users.push_back({"admin", "password", {}});
    options.spec.log_data_requests = false;
    StartLoopback(std::move(options));
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Runs nvexport; *peak_kib is its peak resident memory.
  Outcome Export(std::vector<std::string> args, long* peak_kib) {
    testprogram::Invocation run;
    run.exe = NVEXPORT_BIN;
    run.args = {"json", "-c", cluster_->RestUrl(0), "-u", "admin", "-p", "password", "-b", "beer"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.merge_stderr = true;
    return testprogram::RunMeasured(run, Path("peak"), peak_kib);
  }

  backup::utils::TempDir dir_;
};

// Eight values of 20 MB nested ten million levels deep (arrays), over three million
// (objects of one member) and in between (both mixed), exported with their key by eight
// threads as lines and as a list: the tree of such values cost 9.7 GB; written anew
// without it the export stays under 400 MB, the values themselves (160 MB), the
// copies the stream and the writer's queue hold of them and the writer's 64 MiB
// buffer.
TEST_F(NvexportHostileTest, DeepValuesExportWithTheirKeyInBoundedMemory) {
#if NV_SANITIZED
  // The re-encoding of deep values is checked under the sanitizers by nvjson's tests.
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  constexpr size_t kSize = 20'000'000;
  struct Shape {
    std::string open, middle, close;
  };
  const std::vector<Shape> shapes = {
      {"[", "", "]"}, {"{\"a\":", "{}", "}"}, {"{\"a\":[", "1", "]}"}};
  // Calls `take` with each value as stored and as exported with its key in "key".
  auto each_value =
      [&](const std::function<void(int, const std::string&, const std::string&)>& take) {
        for (int i = 0; i < 8; ++i) {
          const Shape& s = shapes[static_cast<size_t>(i) % shapes.size()];
          const std::string id = std::to_string(i);
          const size_t depth = (kSize - 20) / (s.open.size() + s.close.size());
          std::string nested;
          nested.reserve(kSize);
          for (size_t d = 0; d < depth; ++d) nested += s.open;
          nested += s.middle;
          for (size_t d = 0; d < depth; ++d) nested += s.close;
          take(i, "{\"id\":" + id + ",\"a\":" + nested + "}",
               "{\"a\":" + nested + ",\"id\":" + id + ",\"key\":\"deep" + id + "\"}");
        }
      };
  {
    std::vector<Document> docs;
    each_value([&](int i, const std::string& stored, const std::string&) {
      docs.push_back({"deep" + std::to_string(i), stored, kJsonFlags, 0, 1});
    });
    FindBucket()->Preload(docs);
  }
  for (const std::string format : {"lines", "list"}) {
    long peak_kib = 0;
    Outcome o = Export({"-f", format, "-o", Path("out." + format), "-t", "8", "--include-key",
                        "key", "-l", Path(format + ".log")},
                       &peak_kib);
    EXPECT_EQ(o.status, 0) << format << ": " << o.out;
    EXPECT_EQ(o.LastLine(), "Json exported to `" + Path("out." + format) + "` successfully\n");
    // Each exported value once, in any order, framed as the format says.
    const std::string file = testprogram::ReadFile(Path("out." + format));
    const bool list = format == "list";
    const std::string separator = list ? ",\n" : "\n";
    size_t found = 0, bytes = list ? 2 : 0;
    each_value([&](int i, const std::string&, const std::string& exported) {
      const size_t at = file.find("\"key\":\"deep" + std::to_string(i) + "\"}");
      ASSERT_NE(at, std::string::npos) << format << " value " << i;
      const size_t begin = at + 13 + std::to_string(i).size() - exported.size();
      EXPECT_EQ(file.compare(begin, exported.size(), exported), 0) << format << " value " << i;
      ++found;
      bytes += exported.size();
    });
    EXPECT_EQ(found, 8u);
    EXPECT_EQ(file.size(), bytes + 7 * separator.size()) << format;
    if (list) {
      EXPECT_TRUE(file.front() == '[' && file.back() == ']');
    }
    EXPECT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib * 1024, 400L * 1000 * 1000) << format << ": peak resident memory, KiB";
    std::cout << format << " export with the key, peak KiB: " << peak_kib << "\n";
  }
}

}  // namespace
