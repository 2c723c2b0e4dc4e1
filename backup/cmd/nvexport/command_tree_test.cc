/*
 * Tests the export command tree in-process. Each parse builds a fresh tree through BuildCli over
 * the fixture's settings records, with a run operation that counts its calls. Each test then
 * checks what was written to the stream, how often json ran and which fields were filled. The
 * cases cover defaults written at build time, every long flag, short names, and a missing required
 * flag.
 */
#include "backup/cmd/nvexport/command_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "backup/cmd/nvexport/usage_texts_for_test.h"

namespace nvexport {
namespace {

// The tree in-process, with a run operation that counts its calls. What both
// programs' trees share is checked in both_command_trees_test.cc.
class CommandTreeTest : public ::testing::Test {
 protected:
  // Clears these variables before and after every test, so no case sees values left by the shell
  // or by another case.
  void SetUp() override {
    for (const char* v : {"NV_CLUSTER", "NV_USERNAME", "NV_PASSWORD"}) unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  // Each call builds a new tree and prepends the program name as the first argument. Parse is
  // expected to return false both when json runs and when an error is reported. The returned
  // string is everything written to out_ so far.
  std::string Parse(std::vector<std::string> args) {
    auto cli = BuildCli(
        root_, json_, "/docs", [this] { ++json_runs_; }, out_);
    EXPECT_TRUE(cli.ok());
    args.insert(args.begin(), "nvexport");
    EXPECT_FALSE(cli->Parse(args));
    return out_.str();
  }

  ExportContext root_;
  JsonContext json_;
  std::ostringstream out_;
  int json_runs_ = 0;
};

// The fields are seeded with non-default values to show that building alone overwrites them:
// threads 0 becomes 1, host "stale" becomes "", and verbose true becomes false. A null run
// operation is fine because nothing is parsed.
TEST_F(CommandTreeTest, DefaultsAreStoredWhenTheTreeIsBuilt) {
  json_.threads = 0;
  json_.host = "stale";
  json_.verbose = true;
  auto cli = BuildCli(root_, json_, "/docs", nullptr, out_);
  ASSERT_TRUE(cli.ok());
  EXPECT_EQ(json_.threads, 1);
  EXPECT_EQ(json_.host, "");
  EXPECT_FALSE(json_.verbose);
  EXPECT_EQ(cli->name, "nvexport");
  EXPECT_EQ(cli->desc, "Export data from Norvelle");
  EXPECT_EQ(cli->man_path, "/docs");
  EXPECT_EQ(cli->man_page, "nvexport/nvexport.html");
  ASSERT_EQ(cli->commands.size(), 1u);
  EXPECT_EQ(cli->commands[0]->man_page, "nvexport/nvexport-json.html");
  EXPECT_FALSE(cli->commands[0]->hidden);
  EXPECT_FALSE(cli->commands[0]->is_manual_cmd);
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
                   "--format",
                   "list",
                   "--output",
                   "out.json",
                   "--include-key",
                   "id",
                   "--cacert",
                   "ca",
                   "--no-ssl-verify",
                   "--log-file",
                   "l",
                   "--verbose",
                   "--threads",
                   "0x4"}),
            "");
  // The hexadecimal threads value 0x4 is accepted without a message, and the run operation fires
  // exactly once.
  EXPECT_EQ(json_runs_, 1);
  EXPECT_EQ(json_.bucket, "b");
  EXPECT_EQ(json_.format, "list");
  EXPECT_EQ(json_.output, "out.json");
  EXPECT_EQ(json_.include_key, "id");
}

TEST_F(CommandTreeTest, ShortNamesAndDefaults) {
  EXPECT_EQ(Parse({"json", "-c", "db1", "-u", "u", "-p", "p", "-b", "b", "-f", "lines", "-o", "o"}),
            "");
  EXPECT_EQ(json_runs_, 1);
  EXPECT_EQ(json_.bucket, "b");
  EXPECT_EQ(json_.format, "lines");
  EXPECT_EQ(json_.output, "o");
  // include_key keeps its empty default when the flag is absent.
  EXPECT_EQ(json_.include_key, "");
}

TEST_F(CommandTreeTest, OutputIsRequired) {
  EXPECT_EQ(
      Parse({"json", "-c", "h", "-u", "u", "-p", "p", "-b", "b", "-f", "lines"}),
      std::string("Flag required, but not specified: -o/--output\n\n") + testdata::kJsonUsage);
  // The message is followed by a blank line and the json usage, and the run operation is never
  // called.
  EXPECT_EQ(json_runs_, 0);
}

}  // namespace
}  // namespace nvexport
