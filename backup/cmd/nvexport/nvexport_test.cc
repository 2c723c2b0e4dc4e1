// Runs the real nvexport program and checks what it prints and its exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/cmd/nvexport/usage_texts_for_test.h"
#include "testing/program/run_program.h"

namespace nvexport {
namespace {

namespace fs = std::filesystem;
using testdata::kJsonUsage;
using testdata::kRootUsage;

using testprogram::Outcome;
using testprogram::ReadFile;

// A cluster address where nothing listens: the REST client is refused at once.
const char kNoCluster[] = "127.0.0.1:1";

// Each test runs the built program through ProgramTest, which provides tmp_ and Run. Run reports
// the printed text in `out` and the exit status in `status`.
class NvexportTest : public testprogram::ProgramTest {
 protected:
  NvexportTest() : ProgramTest(NVEXPORT_BIN) {}

  // A json command line that parses, with `extra` after it.
  std::vector<std::string> Json(std::vector<std::string> extra = {}) {
    // All six required flags, with format lines and a cluster address where nothing listens, so
    // parsing succeeds and the run fails at the first request.
    std::vector<std::string> a = {
        "json",  "-c", kNoCluster,        "-u", "u", "-p", "p", "-b", "b", "-f",
        "lines", "-o", tmp_ + "/out.json"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// Whether `out` is exactly one failure line.
bool IsFailureLine(const std::string& out) {
  // True only for a single line: the prefix, a non-empty reason, and a newline that is the only
  // one in the text.
  const std::string prefix = "Json export failed: ";
  return out.compare(0, prefix.size(), prefix) == 0 && out.size() > prefix.size() &&
         out.back() == '\n' && out.find('\n') == out.size() - 1;
}

// Parse errors print the message, a blank line and the usage of the command that failed, yet exit
// 0. Failures after parsing exit 1, as the later tests show.
TEST_F(NvexportTest, CommandLineErrorsPrintMessageAndUsageAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    const char* usage;
  } cases[] = {
      {{"csv"}, "Invalid subcommand `csv`\n\n", kRootUsage},
      {{"--version", "json"}, "Expected flag: json\n\n", kRootUsage},
      {{"json", "--version"}, "Unknown flag: --version\n\n", kJsonUsage},
      {{"json", "-d", "d"}, "Unknown flag: -d\n\n", kJsonUsage},
      {Json({"-t", "-1"}), "Expected argument for option: -t\n\n", kJsonUsage},
      {Json({"--threads", "many"}),
       "Unable to process value for flag: --threads. strconv.ParseInt: parsing \"many\": invalid "
       "syntax\n\n",
       kJsonUsage},
      {Json({"-o", "again"}), "Argument for -o/--output already specified\n\n", kJsonUsage},
      {Json({"--include-key"}), "Expected argument for option: --include-key\n\n", kJsonUsage},
      {{"json", "-v"},
       "Flag required, but not specified: -c/--cluster\n"
       "Flag required, but not specified: -u/--username\n"
       "Flag required, but not specified: -p/--password\n"
       "Flag required, but not specified: -b/--bucket\n"
       "Flag required, but not specified: -f/--format\n"
       "Flag required, but not specified: -o/--output\n\n",
       kJsonUsage},
  };
  // "-1" is read as a flag rather than a value, so -t reports a missing argument. With bare "json
  // -v", every missing required flag is listed in flag order before the usage.
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.out, c.message + c.usage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(c.args);
  }
}

// All three lines share the unreachable address: both formats, and an include key with four
// threads. Each must give one failure line and status 1.
TEST_F(NvexportTest, UnreachableClusterFailsWithTheRestError) {
  const std::string out = tmp_ + "/o";
  for (const auto& args : std::vector<std::vector<std::string>>{
           Json(),
           {"json", "-c", kNoCluster, "-u", "u", "-p", "p", "-b", "b", "-f", "list", "-o", out},
           Json({"--include-key", "id", "-t", "4"})}) {
    Outcome o = Run(args);
    EXPECT_TRUE(IsFailureLine(o.out)) << o.out;
    EXPECT_EQ(o.status, 1);
  }
  // Only `out` is checked here. The list run fails at the bucket listing, before the sink that
  // would create the file.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(NvexportTest, FormatIsCheckedBeforeTheOutputFileIsTouched) {
  std::ofstream(tmp_ + "/out.json") << "an earlier export";
  // Format names are matched exactly: upper-case "LINES" is refused just like an unknown name.
  for (const char* format : {"sample", "LINES"}) {
    Outcome o = Run({"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-f", format, "-o",
                     tmp_ + "/out.json"});
    EXPECT_EQ(o.out, std::string("Json export failed: Input JSON is invalid, `") + format +
                         "` is not a valid format type\n");
    EXPECT_EQ(o.status, 1);
  }
  // Both refusals leave the existing file's contents intact.
  EXPECT_EQ(ReadFile(tmp_ + "/out.json"), "an earlier export");
  // Nor does an export whose bucket list cannot be read truncate it.
  EXPECT_TRUE(IsFailureLine(Run(Json()).out));
  EXPECT_EQ(ReadFile(tmp_ + "/out.json"), "an earlier export");
}

}  // namespace
}  // namespace nvexport
