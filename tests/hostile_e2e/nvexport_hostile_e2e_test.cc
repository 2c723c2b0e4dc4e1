// The real nvexport program over values a bucket may hold but a tree of them would not
// fit in memory, against the cluster emulator on loopback: values nested millions of
// levels deep or millions of members wide, exported with their key (--include-key) or
// without it, are checked and written without their tree, in bounded memory, each
// exactly in the encoding the format gives.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "testing/cluster/test_cluster.h"
#include "testing/program/run_program.h"
#include "testing/program/sanitizers.h"
#include "tests/hostile_e2e/tools_on_loopback_for_test.h"

namespace {

using hostile::kJsonFlags;
using testcluster::Document;
using testcluster::TestClusterOptions;
using testprogram::Outcome;

constexpr size_t kSize = 20'000'000;

// Value i of a bucket of eight, keyed "deep<i>": as stored, or as the export writes it
// (empty when the export skips it). Each written value ends in "deep<i>"}.
using MakeValue = std::function<std::string(int)>;

// `n` times `open`, then `middle`, then `n` times `close`.
std::string Nest(const std::string& open, const std::string& middle, const std::string& close,
                 size_t n) {
  std::string s;
  s.reserve(n * (open.size() + close.size()) + middle.size());
  for (size_t i = 0; i < n; ++i) s += open;
  s += middle;
  for (size_t i = 0; i < n; ++i) s += close;
  return s;
}

// The levels of `open` and `close` that make a value of about 20 MB.
size_t Levels(const std::string& open, const std::string& close) {
  return (kSize - 40) / (open.size() + close.size());
}

std::string Id(int i) { return "\"deep" + std::to_string(i) + "\""; }

class NvexportHostileTest : public hostile::ToolsOnLoopbackTest {
 protected:
  void SetUp() override { StartLoopback(ToolsOptions(64)); }

  // Runs nvexport; *peak_kib is its peak resident memory.
  Outcome Export(std::vector<std::string> args, long* peak_kib) {
    testprogram::Invocation run;
    run.exe = NVEXPORT_BIN;
    args.insert(args.begin(), "json");
    run.args = WithCluster(args);
    run.merge_stderr = true;
    return testprogram::RunMeasured(run, Path("peak"), peak_kib);
  }

  // Stores eight values made by `stored`, exports them by eight threads with `args` as
  // lines and as a list, and checks that each file holds exactly the values `exported`
  // makes, each once, framed as the format says, that the log names each skipped one,
  // and that the program stayed under `bound_mb`: by default 400 MB, the values
  // themselves (160 MB), the copies the stream and the writer's queue hold of them and
  // the writer's 64 MiB buffer.
  void ExportInBoundedMemory(const MakeValue& stored, const MakeValue& exported,
                             const std::vector<std::string>& args, long bound_mb = 400) {
    {
      std::vector<Document> docs;
      for (int i = 0; i < 8; ++i) {
        docs.push_back({"deep" + std::to_string(i), stored(i), kJsonFlags, 0, 1});
      }
      FindBucket()->Preload(docs);
    }
    for (const std::string format : {"lines", "list"}) {
      SCOPED_TRACE(format);
      std::vector<std::string> run_args = {"-f", format, "-o", Path("out." + format),
                                           "-t", "8",    "-l", Path(format + ".log")};
      run_args.insert(run_args.end(), args.begin(), args.end());
      long peak_kib = 0;
      Outcome o = Export(run_args, &peak_kib);
      EXPECT_EQ(o.status, 0) << o.out;
      EXPECT_EQ(o.LastLine(), "Json exported to `" + Path("out." + format) + "` successfully\n");
      const std::string file = testprogram::ReadFile(Path("out." + format));
      const std::string log = testprogram::ReadFile(Path(format + ".log"));
      const bool list = format == "list";
      const std::string separator = list ? ",\n" : "\n";
      size_t written = 0, bytes = list ? 2 : 0;
      for (int i = 0; i < 8; ++i) {
        const std::string want = exported(i);
        const size_t at = file.find(Id(i) + "}");
        if (want.empty()) {
          EXPECT_EQ(at, std::string::npos) << "value " << i;
          EXPECT_NE(
              log.find("Value of key `deep" + std::to_string(i) + "` is not valid json, skipping"),
              std::string::npos)
              << "value " << i;
          continue;
        }
        ASSERT_NE(at, std::string::npos) << "value " << i;
        const size_t end = at + Id(i).size() + 1;
        ASSERT_GE(end, want.size()) << "value " << i;
        EXPECT_EQ(file.compare(end - want.size(), want.size(), want), 0) << "value " << i;
        ++written;
        bytes += want.size();
      }
      ASSERT_GT(written, 0u);
      EXPECT_EQ(file.size(), bytes + (written - 1) * separator.size());
      if (list) {
        EXPECT_TRUE(file.front() == '[' && file.back() == ']');
      }
      EXPECT_GT(peak_kib, 0);
      EXPECT_LT(peak_kib * 1024, bound_mb * 1000 * 1000) << "peak resident memory, KiB";
      std::cout << format << " export " << testing::PrintToString(args)
                << ", peak KiB: " << peak_kib << "\n";
    }
  }
};

// Eight values nested ten million levels deep (arrays), over three million (objects of
// one member) and in between (both mixed), exported with their key: the tree of such
// values cost 9.7 GB.
TEST_F(NvexportHostileTest, DeepValuesExportWithTheirKeyInBoundedMemory) {
#if NV_SANITIZED
  // The re-encoding of deep values is checked under the sanitizers by nvjson's tests.
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  struct Shape {
    std::string open, middle, close;
  };
  const std::vector<Shape> shapes = {
      {"[", "", "]"}, {"{\"a\":", "{}", "}"}, {"{\"a\":[", "1", "]}"}};
  auto nested = [&](int i) {
    const Shape& s = shapes[static_cast<size_t>(i) % shapes.size()];
    return Nest(s.open, s.middle, s.close, Levels(s.open, s.close));
  };
  ExportInBoundedMemory(
      [&](int i) { return "{\"id\":" + std::to_string(i) + ",\"a\":" + nested(i) + "}"; },
      [&](int i) {
        return "{\"a\":" + nested(i) + ",\"id\":" + std::to_string(i) + ",\"key\":" + Id(i) + "}";
      },
      {"--include-key", "key"});
}

// Eight values nested over a million levels deep in objects of several members whose
// names are out of order, two members or eight a level, exported with their key: each
// level's members are written sorted, byte for byte. The re-encoder keeps where each
// member of such a level starts, in order to write them sorted, and the eight threads
// re-encode at once, each holding besides the value it received and the text it writes:
// 650-900 MB at the peak, where a tree of each value would not fit at all. The bound
// leaves room for the allocator keeping what the threads freed.
TEST_F(NvexportHostileTest, DeepObjectsOfSeveralMembersExportWithTheirKeyInBoundedMemory) {
#if NV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  // A level as stored (`open`, `close`) and as written sorted (`sorted_open`, `sorted_close`).
  struct Shape {
    std::string open, close, sorted_open, sorted_close;
  };
  const std::vector<Shape> shapes = {
      {"{\"b\":0,\"a\":", "}", "{\"a\":", ",\"b\":0}"},
      {"{\"h\":0,\"g\":1,\"f\":\"x\",\"e\":[],\"d\":{},\"c\":null,\"b\":true,\"a\":", "}",
       "{\"a\":", ",\"b\":true,\"c\":null,\"d\":{},\"e\":[],\"f\":\"x\",\"g\":1,\"h\":0}"},
  };
  auto shape = [&](int i) -> const Shape& {
    return shapes[static_cast<size_t>(i) % shapes.size()];
  };
  ExportInBoundedMemory(
      [&](int i) {
        const Shape& s = shape(i);
        return "{\"id\":" + std::to_string(i) +
               ",\"a\":" + Nest(s.open, "{}", s.close, Levels(s.open, s.close)) + "}";
      },
      [&](int i) {
        const Shape& s = shape(i);
        return "{\"a\":" + Nest(s.sorted_open, "{}", s.sorted_close, Levels(s.open, s.close)) +
               ",\"id\":" + std::to_string(i) + ",\"key\":" + Id(i) + "}";
      },
      {"--include-key", "key"}, 1100);
}

// Without a key field the values are only checked, and written as stored: eight
// values nested ten million levels deep, arrays at the top (not objects, so skipped)
// and objects, stay in bounded memory (checking an array that deep built its tree, a
// gigabyte for each).
TEST_F(NvexportHostileTest, DeepValuesExportWithoutAKeyInBoundedMemory) {
#if NV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the program's";
#endif
  auto value = [](int i) {
    if (i % 2 == 0) return Nest("[", "", "]", Levels("[", "]"));
    return "{\"a\":" + Nest("{\"a\":", "{}", "}", Levels("{\"a\":", "}")) + ",\"id\":" + Id(i) +
           "}";
  };
  ExportInBoundedMemory(value, [&](int i) { return i % 2 == 0 ? std::string() : value(i); }, {});
}

}  // namespace
