/*
 * Tests BuildCli in-process. Each test builds the tree over contexts owned by the fixture, parses
 * an argument list, and checks the context fields, which run operation fired and the text written
 * to the captured stream. Parse builds a fresh CLI on every call but reuses the same contexts and
 * stream, so a test that parses twice clears out_ between calls.
 */
#include "backup/cmd/nvimport/command_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "backup/cmd/nvimport/usage_texts_for_test.h"

namespace nvimport {
namespace {

// The tree in-process, with run operations that record what they saw. What both
// programs' trees share is checked in both_command_trees_test.cc.
class CommandTreeTest : public ::testing::Test {
 protected:
  // Clearing these variables before and after each test keeps the outcomes independent of the
  // shell environment and of other tests.
  void SetUp() override {
    for (const char* v : {"NV_CLUSTER", "NV_USERNAME", "NV_PASSWORD"}) unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  // Prepends the program name in the argv[0] position and returns all text written to out_.
  // EXPECT_FALSE holds both on success and after a command-line error, because Parse reports such
  // errors through out_ rather than in its result.
  std::string Parse(std::vector<std::string> args) {
    // The counters show which run operation Parse chose, or that none ran after an error.
    RunOperations run{[this] { ++csv_runs_; }, [this] { ++json_runs_; }};
    auto cli = BuildCli(root_, csv_, json_, "/docs", std::move(run), out_);
    EXPECT_TRUE(cli.ok());
    args.insert(args.begin(), "nvimport");
    EXPECT_FALSE(cli->Parse(args));
    return out_.str();
  }

  ImportContext root_;
  CsvContext csv_;
  JsonContext json_;
  std::ostringstream out_;
  int csv_runs_ = 0, json_runs_ = 0;
};

TEST_F(CommandTreeTest, DefaultsAreStoredWhenTheTreeIsBuilt) {
  // Every field starts at a non-default value, so the checks below prove that BuildCli writes each
  // default back.
  csv_.threads = 99;
  csv_.field_separator = 0;
  json_.threads = 0;
  csv_.host = "stale";
  // A default RunOperations holds empty functions, and nothing is parsed here, so neither is
  // called.
  RunOperations run;
  auto cli = BuildCli(root_, csv_, json_, "/docs", run, out_);
  ASSERT_TRUE(cli.ok());
  EXPECT_EQ(csv_.threads, 1);
  EXPECT_EQ(csv_.field_separator, ',');
  EXPECT_EQ(csv_.host, "");
  EXPECT_EQ(json_.threads, 1);
  EXPECT_EQ(cli->man_path, "/docs");
  EXPECT_EQ(cli->man_page, "nvimport/nvimport.html");
}

TEST_F(CommandTreeTest, CsvFillsEveryField) {
  EXPECT_EQ(Parse({"csv",
                   "-c",
                   "db1",
                   "-u",
                   "user",
                   "-p",
                   "pw",
                   "-b",
                   "bkt",
                   "-d",
                   "file:///d.csv",
                   "-g",
                   "k::%id%",
                   "--cacert",
                   "ca.pem",
                   "--no-ssl-verify",
                   "--field-separator",
                   "\\t",
                   "--limit-rows",
                   "5",
                   "--skip-rows",
                   "0x10",
                   "--infer-types",
                   "--omit-empty",
                   "-l",
                   "log.txt",
                   "-v",
                   "-t",
                   "010"}),
            "");
  EXPECT_EQ(csv_runs_, 1);
  EXPECT_EQ(csv_.bucket, "bkt");
  EXPECT_EQ(csv_.dataset, "file:///d.csv");
  EXPECT_EQ(csv_.generate_key, "k::%id%");
  // The two-character argument backslash and t arrives as a real tab.
  EXPECT_EQ(csv_.field_separator, '\t');
  EXPECT_EQ(csv_.limit_rows, 5u);
  // The value 0x10 is read as hexadecimal, which gives 16.
  EXPECT_EQ(csv_.skip_rows, 16u);
  EXPECT_TRUE(csv_.infer_types);
  EXPECT_TRUE(csv_.omit_empty);
}

TEST_F(CommandTreeTest, JsonFillsEveryField) {
  EXPECT_EQ(Parse({"json",
                   "--cluster",
                   "norvelles://db1",
                   "--username",
                   "u",
                   "--password",
                   "p",
                   "--bucket",
                   "b",
                   "--dataset",
                   "file:///d.json",
                   "--format",
                   "lines",
                   "--generate-key",
                   "#UUID#",
                   "--cacert",
                   "ca",
                   "--no-ssl-verify",
                   "--limit-docs",
                   "7",
                   "--skip-docs",
                   "3",
                   "--threads",
                   "0x4",
                   "--errors-log",
                   "err.json",
                   "--log-file",
                   "l",
                   "--verbose"}),
            "");
  EXPECT_EQ(json_runs_, 1);
  EXPECT_EQ(json_.format, "lines");
  EXPECT_EQ(json_.generate_key, "#UUID#");
  EXPECT_EQ(json_.limit_docs, 7u);
  EXPECT_EQ(json_.skip_docs, 3u);
  EXPECT_EQ(json_.errors_log, "err.json");
}

// The same flags without -g succeed for json but fail for csv. The csv output is the missing-flag
// line, a blank line, and then the csv usage text.
TEST_F(CommandTreeTest, GenerateKeyIsRequiredForCsvOnly) {
  EXPECT_EQ(Parse({"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-d", "d", "-f", "lines"}),
            "");
  EXPECT_EQ(json_runs_, 1);
  // Empties the shared stream so the second comparison sees only the csv output.
  out_.str("");
  EXPECT_EQ(
      Parse({"csv", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-d", "d"}),
      std::string("Flag required, but not specified: -g/--generate-key\n\n") + testdata::kCsvUsage);
  // The required-flag error stops csv before its run operation.
  EXPECT_EQ(csv_runs_, 0);
}

}  // namespace
}  // namespace nvimport
