// Runs the real nvimport program and checks what it prints and its exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/cmd/nvimport/usage_texts_for_test.h"
#include "testing/program/run_program.h"

namespace nvimport {
namespace {

using testdata::kCsvUsage;
using testdata::kJsonUsage;
using testdata::kRootUsage;

using testprogram::Outcome;
using testprogram::ReadFile;

// Runs the built NVIMPORT_BIN as a child process. Each call to Run yields the program's output and
// its exit status, and tmp_ comes from ProgramTest.
class NvimportTest : public testprogram::ProgramTest {
 protected:
  NvimportTest() : ProgramTest(NVIMPORT_BIN) {}
  void SetUp() override {
    ProgramTest::SetUp();
    // A dataset that opens: the runs below fail after it.
    std::ofstream(tmp_ + "/d");
    dataset_ = "file://" + tmp_ + "/d";
  }

  std::string dataset_;
};

// Every malformed command line prints its message, a blank line and the usage of the command where
// parsing stopped, then exits with status 0.
TEST_F(NvimportTest, CommandLineErrorsPrintMessageAndUsageAndExitZero) {
  // A complete csv command line. csv_with appends flags to it, so each case fails only because of
  // the flags it adds.
  const std::vector<std::string> csv_ok = {"csv", "-c", "h",  "-u", "u",  "-p", "p",
                                           "-b",  "b",  "-d", "d",  "-g", "k"};
  auto csv_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = csv_ok;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The host errors end with this hint. The json -c cases give no other required flag and still
  // see only the host error, so the host is checked before the required-flag check.
  const std::string patterns =
      "\n\nPlease specify a hostname using one of the following patterns:\n\n* <addr>:<port>\n* "
      "http://<addr>:<port>\n* norvelle://<addr>\n\n";
  // usage is the root usage for errors before a sub-command is chosen, and otherwise the usage of
  // the chosen sub-command. Examples include -1 being taken as a flag rather than a value, and a
  // repeated boolean flag being refused.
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
    // The output must equal the message plus the usage exactly, with nothing else.
    EXPECT_EQ(o.out, c.message + c.usage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(c.args);
    // In the userinfo case the password appears as *** in the parse error, and no case may print
    // the password given.
    EXPECT_EQ(o.out.find("hunter2"), std::string::npos);
  }
}

// A run that reaches the job constructor and fails there, before any file or
// server is touched: the lines format needs a key expression.
const char kJsonNoKey[] = "Json import failed: Key generator contains an empty expression\n";

// Well-formed command lines get past parsing into RunCsv or RunJson, which fail and exit 1. Only
// the start of the last output line is compared.
TEST_F(NvimportTest, ValidCommandLinesReachTheRunOperation) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-d", dataset_, "-f", "lines"},
       kJsonNoKey},
      {{"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-d", "d", "-f", "l"},
       "Json import failed: Input JSON is invalid, `l` is not a valid format type\n"},
      // Nothing listens on port 1: the run fails at its first request.
      {{"csv", "-c", "127.0.0.1:1", "-u", "u", "-p", "p", "-b", "b", "-d", dataset_, "-g", "k",
        "--field-separator", "\\t", "-t", "0x10"},
       "CSV import failed: Failed to connect to 127.0.0.1 port 1"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    // The search starts at size()-2 to step over the final newline. For "a\nb\n" (size 4) it finds
    // index 1, so last_line is "b\n". With no earlier newline, npos+1 wraps to 0 and the whole
    // output is kept.
    std::string last_line = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
    // Only a prefix is compared, because the connection failure line continues with text this test
    // does not fix.
    EXPECT_EQ(last_line.substr(0, c.out.size()), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 1);
  }
}

// A job that cannot be built has logged nothing before its failure line.
TEST_F(NvimportTest, LogFileHoldsOnlyTheFailureLine) {
  Outcome o = Run({"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-d", dataset_, "-f",
                   "lines", "--log-file", tmp_ + "/run.log"});
  EXPECT_EQ(o.out, kJsonNoKey);
  EXPECT_EQ(o.status, 1);
  // After its first 30 characters, the log holds exactly the failure line, so nothing was logged
  // before the job failed.
  EXPECT_EQ(ReadFile(tmp_ + "/run.log").substr(30), kJsonNoKey);
}

// A dataset its reader would refuse, or that does not open, ends the run
// before the log file is opened, whatever else is wrong: the reader's error
// is printed, not logged, and no log file is made.
TEST_F(NvimportTest, ADatasetTheReaderRefusesEndsTheRunBeforeTheLogFile) {
  const std::string log = tmp_ + "/run.log";
  // Each case pairs a bad dataset with another problem, such as a missing -g for lines or a
  // missing --cacert file, and expects the dataset error to be the one reported.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"json", "-f", "lines", "-d", "d"},
       "Json import failed: Invalid scheme error for `d`, expected file://\n"},
      {{"json", "-f", "list", "-g", "k", "-d", "http://h/d", "--cacert", tmp_ + "/missing.pem"},
       "Json import failed: Invalid scheme error for `http://h/d`, expected file://\n"},
      {{"json", "-f", "sample", "-d", tmp_ + "/missing"},
       "Json import failed: open " + tmp_ + "/missing: no such file or directory\n"},
      {{"json", "-f", "lines", "-g", "k", "-d", "file://" + tmp_ + "/missing"},
       "Json import failed: open " + tmp_ + "/missing: no such file or directory\n"},
      {{"json", "-f", "lines", "-g", "k", "-d", "file:d"},
       "Json import failed: Invalid scheme error for `file:d`, expected file://\n"},
      {{"csv", "-g", "k", "-d", "%zz"},
       "CSV import failed: parse \"%zz\": invalid URL escape \"%zz\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Inserts the connection, credential, bucket and log-file flags right after the sub-command
    // name, so the cases differ only in their dataset, format and key flags.
    args.insert(args.begin() + 1, {"-c", "h", "-u", "u", "-p", "p", "-b", "b", "-l", log});
    Outcome o = Run(args);
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(args);
    EXPECT_EQ(o.status, 1);
    // The dataset check fails before the log file is opened, so the log file never exists even
    // though -l was given.
    EXPECT_FALSE(std::filesystem::exists(log)) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace nvimport
