// Runs the real nvexport program and checks what it prints and its exit status.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

class NvexportTest : public testprogram::ProgramTest {
 protected:
  NvexportTest() : ProgramTest(NVEXPORT_BIN) {}

  // A json command line that parses, with `extra` after it.
  std::vector<std::string> Json(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {
        "json",  "-c", kNoCluster,        "-u", "u", "-p", "p", "-b", "b", "-f",
        "lines", "-o", tmp_ + "/out.json"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The directory the program finds its pages in: <build>/share/doc.
  static std::string PageDir() {
    fs::path exe = fs::canonical(NVEXPORT_BIN);
    return (exe.parent_path().parent_path() / "share" / "doc").string();
  }
};

// Whether `out` is exactly one failure line.
bool IsFailureLine(const std::string& out) {
  const std::string prefix = "Json export failed: ";
  return out.compare(0, prefix.size(), prefix) == 0 && out.size() > prefix.size() &&
         out.back() == '\n' && out.find('\n') == out.size() - 1;
}

TEST_F(NvexportTest, UsageTextsByteForByte) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {{}, kRootUsage},
      {{"-h"}, kRootUsage},
      {{"json"}, kJsonUsage},
      {{"json", "-h"}, kJsonUsage},
      {{"json", "-c", "h", "-h"}, kJsonUsage},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.out, c.usage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0);
  }
}

TEST_F(NvexportTest, Version) {
  Outcome o = Run({"--version"});
  EXPECT_EQ(o.out, std::string("nvexport version 1.0.1 (") + NVEXPORT_REVISION + ")\n");
  EXPECT_EQ(o.status, 0);
}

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
      {{"json", "-c", "https://admin:hunter2@h"},
       "Host has credentials `admin:***` specified, but credentials are not allowed\n\nPlease "
       "specify a hostname using one of the following patterns:\n\n* <addr>:<port>\n* "
       "http://<addr>:<port>\n* norvelle://<addr>\n\n",
       kJsonUsage},
      {{"json", "-v"},
       "Flag required, but not specified: -c/--cluster\n"
       "Flag required, but not specified: -u/--username\n"
       "Flag required, but not specified: -p/--password\n"
       "Flag required, but not specified: -b/--bucket\n"
       "Flag required, but not specified: -f/--format\n"
       "Flag required, but not specified: -o/--output\n\n",
       kJsonUsage},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.out, c.message + c.usage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out.find("hunter2"), std::string::npos);
  }
}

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
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(NvexportTest, FormatIsCheckedBeforeTheOutputFileIsTouched) {
  std::ofstream(tmp_ + "/out.json") << "an earlier export";
  for (const char* format : {"sample", "LINES"}) {
    Outcome o = Run({"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-f", format, "-o",
                     tmp_ + "/out.json"});
    EXPECT_EQ(o.out, std::string("Json export failed: Input JSON is invalid, `") + format +
                         "` is not a valid format type\n");
    EXPECT_EQ(o.status, 1);
  }
  EXPECT_EQ(ReadFile(tmp_ + "/out.json"), "an earlier export");
  // Nor does an export whose bucket list cannot be read truncate it.
  EXPECT_TRUE(IsFailureLine(Run(Json()).out));
  EXPECT_EQ(ReadFile(tmp_ + "/out.json"), "an earlier export");
}

TEST_F(NvexportTest, RunOperationFailures) {
  std::ofstream(tmp_ + "/not-a-cert.pem") << "hello\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {Json({"-t", "0"}),
       "Json export failed: Invalid parameter error, --threads must be at least 1, got 0\n"},
      {Json({"-t", "0", "--log-file", tmp_ + "/never.log"}),
       "Json export failed: Invalid parameter error, --threads must be at least 1, got 0\n"},
      {Json({"--cacert", tmp_ + "/missing.pem"}),
       "Json export failed: Invalid parameter error, Unable to read cacert file at " + tmp_ +
           "/missing.pem\n"},
      {Json({"--cacert", tmp_ + "/not-a-cert.pem", "--no-ssl-verify"}),
       "Json export failed: Invalid parameter error, File at " + tmp_ +
           "/not-a-cert.pem doesn't appear to be a valid certificate\n"},
      {Json({"--log-file", tmp_ + "/no/such/dir/x.log"}),
       "Json export failed: open " + tmp_ + "/no/such/dir/x.log: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/never.log"));
  EXPECT_FALSE(fs::exists(tmp_ + "/out.json"));
}

TEST_F(NvexportTest, VerboseLogsTheFailureLineBeforePrintingIt) {
  Outcome o = Run(Json({"--verbose"}));
  EXPECT_EQ(o.status, 1);
  // The logged copy carries a time stamp in front; the printed copy ends the output.
  const size_t printed = o.out.rfind("Json export failed: ");
  ASSERT_NE(printed, std::string::npos);
  const std::string line = o.out.substr(printed);
  ASSERT_TRUE(IsFailureLine(line)) << o.out;
  ASSERT_GT(printed, line.size());
  EXPECT_EQ(o.out.substr(printed - line.size(), line.size()), line);
}

TEST_F(NvexportTest, LogFileGetsTheFailureLineAndVerboseChangesNothing) {
  Outcome o = Run(Json({"--log-file", tmp_ + "/run.log", "-v"}));
  EXPECT_TRUE(IsFailureLine(o.out)) << o.out;
  EXPECT_EQ(o.status, 1);
  std::string log = ReadFile(tmp_ + "/run.log");
  ASSERT_GE(log.size(), o.out.size());
  EXPECT_EQ(log.substr(log.size() - o.out.size()), o.out);
  EXPECT_EQ(fs::status(tmp_ + "/run.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write);
}

TEST_F(NvexportTest, EnvironmentDefaults) {
  std::map<std::string, std::string> env = {
      {"NV_CLUSTER", "not a valid/address"}, {"NV_USERNAME", "u"}, {"NV_PASSWORD", "p"}};
  // Read (and not validated) once there is a flag; not read without one.
  Outcome o = Run({"json", "-b", "b", "-f", "lines", "-o", tmp_ + "/o"}, env);
  EXPECT_TRUE(IsFailureLine(o.out)) << o.out;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Run({"json"}, env).out, kJsonUsage);
}

TEST_F(NvexportTest, PasswordPrompt) {
  std::vector<std::string> last = {"json", "-c", kNoCluster, "-u", "u",         "-b",
                                   "b",    "-f", "list",     "-o", tmp_ + "/o", "-p"};
  Outcome o = Run(last, {}, "s3cret\n");
  ASSERT_EQ(o.out.rfind("Password: \n", 0), 0u) << o.out;
  EXPECT_TRUE(IsFailureLine(o.out.substr(11))) << o.out;
  EXPECT_EQ(o.status, 1);
  // The dash-led next argument stays a flag.
  Outcome before_flag = Run({"json", "-p", "--cluster", kNoCluster, "-u", "u", "-b", "b", "-f",
                             "list", "-o", tmp_ + "/o"},
                            {}, "s3cret\n");
  ASSERT_EQ(before_flag.out.rfind("Password: \n", 0), 0u) << before_flag.out;
  EXPECT_TRUE(IsFailureLine(before_flag.out.substr(11))) << before_flag.out;
}

TEST_F(NvexportTest, LongHelpOpensThePageWithXdgOpen) {
  Outcome o = Run({"json", "--help"});
  EXPECT_EQ(o.out, "viewer-output\n");
  EXPECT_EQ(o.status, 0);
  Run({"--help"});
  EXPECT_EQ(ReadFile(tmp_ + "/opened"),
            PageDir() + "/nvexport/nvexport-json.html\n" + PageDir() + "/nvexport/nvexport.html\n");
  for (const char* page : {"nvexport.html", "nvexport-json.html"}) {
    EXPECT_TRUE(fs::is_regular_file(PageDir() + "/nvexport/" + page)) << page;
  }
}

TEST_F(NvexportTest, MissingPage) {
  fs::create_directories(tmp_ + "/inst/bin");
  fs::copy_file(NVEXPORT_BIN, tmp_ + "/inst/bin/nvexport");
  Outcome o = Run({"json", "--help"}, {}, "", tmp_ + "/inst/bin/nvexport");
  EXPECT_EQ(o.out,
            "Man file `" + tmp_ + "/inst/share/doc/nvexport/nvexport-json.html` does not exist\n");
  EXPECT_EQ(o.status, 0);
}

TEST_F(NvexportTest, CpuProfile) {
  // Fails before any flag is parsed: even a bad command line gives no usage.
  Outcome bad = Run({"nonsense"}, {{"NV_RUNTIME_PPROF", tmp_ + "/no/such/dir/cpu.prof"}});
  EXPECT_EQ(bad.out, "open " + tmp_ + "/no/such/dir/cpu.prof: No such file or directory\n");
  EXPECT_EQ(bad.status, 1);

  std::ofstream(tmp_ + "/cpu.prof") << "old contents that must go";
  Outcome ok = Run({"--version"}, {{"NV_RUNTIME_PPROF", tmp_ + "/cpu.prof"}});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out.rfind("nvexport version 1.0.1 (", 0), 0u);
  EXPECT_EQ(ReadFile(tmp_ + "/cpu.prof").find("old contents"), std::string::npos);
}

}  // namespace
}  // namespace nvexport
