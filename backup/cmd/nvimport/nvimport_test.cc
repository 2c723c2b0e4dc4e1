// Runs the real nvimport program and checks what it prints and its exit status.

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

#include "backup/cmd/nvimport/usage_texts_for_test.h"
#include "testing/program/run_program.h"

namespace nvimport {
namespace {

namespace fs = std::filesystem;
using testdata::kCsvUsage;
using testdata::kJsonUsage;
using testdata::kRootUsage;

using testprogram::Outcome;
using testprogram::ReadFile;

class NvimportTest : public testprogram::ProgramTest {
 protected:
  NvimportTest() : ProgramTest(NVIMPORT_BIN) {}

  // The directory the program finds its pages in: <build>/share/doc.
  static std::string PageDir() {
    fs::path exe = fs::canonical(NVIMPORT_BIN);
    return (exe.parent_path().parent_path() / "share" / "doc").string();
  }
};

TEST_F(NvimportTest, UsageTextsByteForByte) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {{}, kRootUsage},
      {{"-h"}, kRootUsage},
      {{"-help"}, kRootUsage},
      {{"csv"}, kCsvUsage},
      {{"csv", "-h"}, kCsvUsage},
      {{"json"}, kJsonUsage},
      {{"json", "-h"}, kJsonUsage},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.out, c.usage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0);
  }
}

TEST_F(NvimportTest, Version) {
  Outcome o = Run({"--version"});
  EXPECT_EQ(o.out, std::string("nvimport version 1.0.1 (") + NVIMPORT_REVISION + ")\n");
  EXPECT_EQ(o.status, 0);
}

TEST_F(NvimportTest, CommandLineErrorsPrintMessageAndUsageAndExitZero) {
  const std::vector<std::string> csv_ok = {"csv", "-c", "h",  "-u", "u",  "-p", "p",
                                           "-b",  "b",  "-d", "d",  "-g", "k"};
  auto csv_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = csv_ok;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::string patterns =
      "\n\nPlease specify a hostname using one of the following patterns:\n\n* <addr>:<port>\n* "
      "http://<addr>:<port>\n* norvelle://<addr>\n\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    const char* usage;
  } cases[] = {
      {{"xml"}, "Invalid subcommand `xml`\n\n", kRootUsage},
      {{"--version", "csv"}, "Expected flag: csv\n\n", kRootUsage},
      {{"--versions"}, "Unknown flag: --versions\n\n", kRootUsage},
      {{"json", "--version"}, "Unknown flag: --version\n\n", kJsonUsage},
      {{"json", "-"}, "Unknown flag: -\n\n", kJsonUsage},
      {{"json", "--"}, "Unknown flag: --\n\n", kJsonUsage},
      {{"csv", "--verbose", "true"}, "Expected flag: true\n\n", kCsvUsage},
      {{"csv", "-c", "a", "--cluster", "b"},
       "Argument for -c/--cluster already specified\n\n",
       kCsvUsage},
      {{"csv", "-b"}, "Expected argument for option: -b\n\n", kCsvUsage},
      {{"csv", "-b", "--dataset", "d"}, "Expected argument for option: -b\n\n", kCsvUsage},
      {csv_with({"--threads", "-1"}), "Expected argument for option: --threads\n\n", kCsvUsage},
      {csv_with({"-t", "many"}),
       "Unable to process value for flag: -t. strconv.ParseInt: parsing \"many\": invalid "
       "syntax\n\n",
       kCsvUsage},
      {csv_with({"--limit-rows", "1.5"}),
       "Unable to process value for flag: --limit-rows. strconv.ParseUint: parsing \"1.5\": "
       "invalid "
       "syntax\n\n",
       kCsvUsage},
      {csv_with({"--skip-rows", "99999999999999999999"}),
       "Unable to process value for flag: --skip-rows. strconv.ParseUint: parsing "
       "\"99999999999999999999\": value out of range\n\n",
       kCsvUsage},
      {csv_with({"--field-separator", "\\\\t"}),
       "Unable to process value for flag: --field-separator. Must contain a single character or "
       "escaped character\n\n",
       kCsvUsage},
      {csv_with({"--field-separator", "\\x"}),
       "Unable to process value for flag: --field-separator. Only \\n, \\r, and \\t are accepted "
       "escaped characters\n\n",
       kCsvUsage},
      {csv_with({"--infer-types", "--infer-types"}),
       "Argument for -/--infer-types already specified\n\n", kCsvUsage},
      {{"json", "-c", "http://h/"},
       "Host has path `/` specified, but paths are not allowed" + patterns,
       kJsonUsage},
      {{"json", "-c", "https://admin:hunter2@h"},
       "Host has credentials `admin:***` specified, but credentials are not allowed" + patterns,
       kJsonUsage},
      {{"json", "-c", "http://admin:hunter2@h:port"},
       "parse \"http://admin:***@h:port\": invalid port \":port\" after host\n\n",
       kJsonUsage},
      {{"json", "-c", "http://h:65536"},
       "Port specified `65536` is too big" + patterns,
       kJsonUsage},
      {{"json", "-c", "gopher://h"},
       "Invalid hostname, gopher is not an accepted scheme" + patterns,
       kJsonUsage},
      {{"json", "-v"},
       "Flag required, but not specified: -c/--cluster\n"
       "Flag required, but not specified: -u/--username\n"
       "Flag required, but not specified: -p/--password\n"
       "Flag required, but not specified: -b/--bucket\n"
       "Flag required, but not specified: -d/--dataset\n"
       "Flag required, but not specified: -f/--format\n\n",
       kJsonUsage},
      {{"csv", "-x", "-h"}, "Unknown flag: -x\n\n", kCsvUsage},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.out, c.message + c.usage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out.find("hunter2"), std::string::npos);
  }
}

// A run that reaches the job constructor and fails there, before any file or
// server is touched: the lines format needs a key expression.
const char kJsonNoKey[] = "Json import failed: Key generator contains an empty expression\n";

TEST_F(NvimportTest, ValidCommandLinesReachTheRunOperation) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-d", "d", "-f", "lines"}, kJsonNoKey},
      // Nothing listens on port 1: the run fails at its first request.
      {{"csv", "-c", "127.0.0.1:1", "-u", "u", "-p", "p", "-b", "b", "-d", "d", "-g", "k",
        "--field-separator", "\\t", "-t", "0x10"},
       "CSV import failed: Failed to connect to 127.0.0.1 port 1"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    std::string last_line = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
    EXPECT_EQ(last_line.substr(0, c.out.size()), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 1);
  }
}

TEST_F(NvimportTest, RunOperationFailures) {
  std::ofstream(tmp_ + "/not-a-cert.pem") << "hello\n";
  const std::vector<std::string> head = {"json", "-c", "h",  "-u", "u",  "-p",   "p",
                                         "-b",   "b",  "-d", "d",  "-f", "lines"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = head;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {with({"-t", "0"}),
       "Json import failed: Invalid parameter error, --threads must be at least 1, got 0\n"},
      {with({"-t", "0", "--log-file", tmp_ + "/never.log"}),
       "Json import failed: Invalid parameter error, --threads must be at least 1, got 0\n"},
      {with({"--cacert", tmp_ + "/missing.pem"}),
       "Json import failed: Invalid parameter error, Unable to read cacert file at " + tmp_ +
           "/missing.pem\n"},
      {with({"--cacert", tmp_ + "/not-a-cert.pem", "--verbose"}),
       "Json import failed: Invalid parameter error, File at " + tmp_ +
           "/not-a-cert.pem doesn't appear to be a valid certificate\n"},
      {with({"--log-file", tmp_ + "/no/such/dir/x.log"}),
       "Json import failed: open " + tmp_ + "/no/such/dir/x.log: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(c.args);
    // With --verbose the failure is also logged at info level, before it is printed.
    EXPECT_EQ(o.out.substr(o.out.size() - std::min(o.out.size(), c.out.size())), c.out)
        << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/never.log"));
}

TEST_F(NvimportTest, LogFileGetsTheFailureLine) {
  Outcome o = Run({"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-d", "d", "-f", "lines",
                   "--log-file", tmp_ + "/run.log"});
  EXPECT_EQ(o.out, kJsonNoKey);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(ReadFile(tmp_ + "/run.log").substr(30), kJsonNoKey);
  EXPECT_EQ(fs::status(tmp_ + "/run.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write);
}

TEST_F(NvimportTest, EnvironmentDefaults) {
  std::map<std::string, std::string> env = {
      {"NV_CLUSTER", "not a valid/address"}, {"NV_USERNAME", "u"}, {"NV_PASSWORD", "p"}};
  // Read (and not validated) once there is a flag; not read without one.
  EXPECT_EQ(Run({"json", "-b", "b", "-d", "d", "-f", "lines"}, env).out, kJsonNoKey);
  EXPECT_EQ(Run({"json"}, env).out, kJsonUsage);
}

TEST_F(NvimportTest, PasswordPromptReadsAPipe) {
  const std::vector<std::string> head = {"json", "-c", "h", "-u", "u",    "-b",
                                         "b",    "-d", "d", "-f", "lines"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = head;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  Outcome last = Run(with({"-p"}), {}, "s3cret\n");
  EXPECT_EQ(last.out, std::string("Password: \n") + kJsonNoKey);
  EXPECT_EQ(last.status, 1);
  // The dash-led next argument stays a flag.
  Outcome before_flag =
      Run({"json", "-p", "--cluster", "h", "-u", "u", "-b", "b", "-d", "d", "-f", "l"}, {},
          "s3cret\r\n");
  EXPECT_EQ(before_flag.out, std::string("Password: \n") +
                                 "Json import failed: Input JSON is invalid, `l` is not a valid "
                                 "format type\n");
  Outcome eof = Run(with({"--password"}), {}, "no line end");
  EXPECT_EQ(eof.out, std::string("Password: \nEOF\n\n") + kJsonUsage);
  EXPECT_EQ(eof.status, 0);
  Outcome ctrl_c = Run(with({"--password"}), {}, "ab\x03");
  EXPECT_EQ(ctrl_c.out, std::string("Password: \ninterrupted\n\n") + kJsonUsage);
  Outcome too_long = Run(with({"--password"}), {}, std::string(600, 'x'));
  EXPECT_EQ(too_long.out,
            std::string("Password: \nmaximum byte limit (512) exceeded\n\n") + kJsonUsage);
}

TEST_F(NvimportTest, LongHelpOpensThePageWithXdgOpen) {
  Outcome o = Run({"json", "--help"});
  EXPECT_EQ(o.out, "viewer-output\n");
  EXPECT_EQ(o.status, 0);
  Run({"csv", "-c", "h", "--help"});
  Run({"--help"});
  EXPECT_EQ(Opened(), PageDir() + "/nvimport/nvimport-json.html\n" + PageDir() +
                          "/nvimport/nvimport-csv.html\n" + PageDir() +
                          "/nvimport/nvimport.html\n");
  // The pages are really there, next to the program's directory.
  for (const char* page : {"nvimport.html", "nvimport-csv.html", "nvimport-json.html"}) {
    EXPECT_TRUE(fs::is_regular_file(PageDir() + "/nvimport/" + page)) << page;
  }
}

TEST_F(NvimportTest, ProgramReachedThroughASymlinkUsesItsTarget) {
  fs::create_directories(tmp_ + "/elsewhere/bin");
  fs::create_symlink(fs::canonical(NVIMPORT_BIN), tmp_ + "/elsewhere/bin/nvimport");
  Outcome o = Run({"json", "--help"}, {}, "", tmp_ + "/elsewhere/bin/nvimport");
  EXPECT_EQ(o.out, "viewer-output\n");
  EXPECT_EQ(Opened(), PageDir() + "/nvimport/nvimport-json.html\n");
}

TEST_F(NvimportTest, MissingPageOrLauncher) {
  // A copy of the program in a tree without pages.
  fs::create_directories(tmp_ + "/inst/bin");
  fs::copy_file(NVIMPORT_BIN, tmp_ + "/inst/bin/nvimport");
  Outcome o = Run({"json", "--help"}, {}, "", tmp_ + "/inst/bin/nvimport");
  EXPECT_EQ(o.out,
            "Man file `" + tmp_ + "/inst/share/doc/nvimport/nvimport-json.html` does not exist\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Opened(), "");

  Outcome no_launcher = Run({"csv", "--help"}, {}, "", NVIMPORT_BIN, tmp_ + "/empty");
  EXPECT_EQ(no_launcher.out,
            "Unable to open man page using `start`, executable file not found in $PATH\n");
  EXPECT_EQ(no_launcher.status, 0);
}

TEST_F(NvimportTest, CpuProfile) {
  Outcome bad = Run({"--version"}, {{"NV_RUNTIME_PPROF", tmp_ + "/no/such/dir/cpu.prof"}});
  EXPECT_EQ(bad.out, "open " + tmp_ + "/no/such/dir/cpu.prof: No such file or directory\n");
  EXPECT_EQ(bad.status, 1);

  std::ofstream(tmp_ + "/cpu.prof") << "old contents that must go";
  Outcome ok = Run({"--version"}, {{"NV_RUNTIME_PPROF", tmp_ + "/cpu.prof"}});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out.rfind("nvimport version 1.0.1 (", 0), 0u);
  EXPECT_TRUE(fs::exists(tmp_ + "/cpu.prof"));
  EXPECT_EQ(ReadFile(tmp_ + "/cpu.prof").find("old contents"), std::string::npos);
}

}  // namespace
}  // namespace nvimport
