/*
 * Checks the help text built for flags and commands: how descriptions wrap, how the names column
 * is laid out, and which sections appear when commands or flags are hidden. The expected strings
 * fix the layout: names begin after two spaces, descriptions start at column 30, and continuation
 * lines are indented to that column.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "nvflag/cli.h"

namespace nvflag {
namespace {

TEST(UsageTest, DescriptionWrapping) {
  std::string s;
  auto fifty = StringFlag(
      &s, "", FlagOptions().Long("a").Desc(std::string(25, 'x') + " " + std::string(24, 'y')));
  // 25 + 1 + 24 = 50 characters stay on one line; the next case, at 51, wraps.
  EXPECT_EQ(fifty->SplitDescription().size(), 1u);
  // 51 characters, last blank at position 39: lines of 39 and 11.
  auto wrapped = StringFlag(
      &s, "",
      FlagOptions().Long("cacert").Desc("Verifies the cluster identity with this certificate"));
  auto lines = wrapped->SplitDescription();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Verifies the cluster identity with this");
  EXPECT_EQ(lines[1], "certificate");
  // The continuation line is padded with 30 spaces so it lines up under the first line's text.
  EXPECT_EQ(wrapped->UsageString(),
            "     --cacert                 Verifies the cluster identity with this\n" +
                std::string(30, ' ') + "certificate\n");
  // No blank to wrap at: the text stays whole rather than looping.
  auto solid = StringFlag(&s, "", FlagOptions().Long("s").Desc(std::string(60, 'z')));
  EXPECT_EQ(solid->SplitDescription().size(), 1u);
}

TEST(UsageTest, NamesColumn) {
  std::string s;
  EXPECT_EQ(StringFlag(&s, "", FlagOptions().Short("c").Long("cluster"))->FlagsHelpString(),
            "-c,--cluster");
  // With no short name, three spaces stand in for the "-c," slot so long names line up.
  EXPECT_EQ(StringFlag(&s, "", FlagOptions().Long("cacert"))->FlagsHelpString(), "   --cacert");
  EXPECT_EQ(StringFlag(&s, "", FlagOptions().Short("q").Desc("Quiet"))->UsageString(),
            "  -q" + std::string(26, ' ') + "Quiet\n");
  // A hidden flag contributes no usage text at all.
  EXPECT_EQ(StringFlag(&s, "", FlagOptions().Long("hidden").Hidden())->UsageString(), "");
  EXPECT_EQ(
      StringFlag(&s, "", FlagOptions().Long("o").Deprecated(std::vector<std::string>{"x", "old"}))
          ->DeprecatedFlagsString(),
      "-x,--old");
  // A long name over 25 characters puts the names on their own line.
  auto longer = StringFlag(&s, "", FlagOptions().Long(std::string(26, 'n')).Desc("Word"));
  EXPECT_EQ(longer->UsageString(),
            "     --" + std::string(26, 'n') + "\n" + std::string(30, ' ') + "Word\n");
}

TEST(UsageTest, AllHiddenSubCommandsStillCloseTheList) {
  auto hidden = std::make_shared<Command>();
  hidden->name = "averylongname";
  hidden->hidden = true;
  auto shown = std::make_shared<Command>();
  shown->name = "a";
  shown->desc = "Shown";
  std::string s;
  CLI cli;
  cli.name = "p";
  std::ostringstream out;
  cli.writer = &out;
  cli.commands = {hidden};
  cli.flags = {StringFlag(&s, "", FlagOptions().Long("hid").Hidden().Required())};
  // Parsing with no command arguments writes the usage to cli.writer.
  cli.Parse({"p"});
  // The hidden required flag keeps its (empty) section.
  EXPECT_EQ(out.str(),
            "p [<command>] [<args>]\n\n\nRequired Flags:\n\n\nOptional Flags:\n\n"
            "  -h,--help                   Prints the help message\n\n");
  out.str("");
  cli.commands = {hidden, shown};
  cli.flags.clear();
  cli.Parse({"p"});
  // With a visible command, the hidden one is left out of the list entirely, and with no flags
  // left there is no Required Flags section.
  EXPECT_EQ(out.str(),
            "p [<command>] [<args>]\n\n  a               Shown\n\nOptional Flags:\n\n"
            "  -h,--help                   Prints the help message\n\n");
}

}  // namespace
}  // namespace nvflag
