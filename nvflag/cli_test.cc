/*
 * Drives CLI::Parse on a fixture program whose output goes to a string stream and whose help-page
 * requests are recorded rather than opened. Run adds the program name, expects no description
 * fault and returns everything written. Tests compare whole output texts, usage included, and
 * count how often each run operation is called. Loop tests call SetUp again for each case, because
 * commands and flags keep how each flag was found.
 */
#include "nvflag/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "nvflag/host_validator.h"

namespace nvflag {
namespace {

// A small program: root "prog" with --version, a sub-command "sub" with a
// validated required address, a required name without short form, an optional
// count, a switch and a flag with a deprecated name, and a hidden sub-command.
class CliTest : public ::testing::Test {
 protected:
  // Rebuilds every command and flag, so recorded findings and the added help switch start over,
  // and clears the variable and the counters.
  void SetUp() override {
    unsetenv("NVFLAG_TEST_ADDR");
    opened_.clear();
    root_runs_ = sub_runs_ = hidden_runs_ = 0;
    auto sub = std::make_shared<Command>();
    sub->name = "sub";
    sub->desc = "A sub-command";
    sub->man_page = "prog/prog-sub.html";
    sub->run = [this] { ++sub_runs_; };
    // The definition order here fixes the order of the usage lines in kSubUsage.
    sub->flags = {
        StringFlag(&addr_, "",
                   FlagOptions()
                       .Short("c")
                       .Long("cluster")
                       .Env("NVFLAG_TEST_ADDR")
                       .Desc("Address")
                       .Validator(HostValidator)
                       .Required()),
        StringFlag(&name_, "", FlagOptions().Long("name").Desc("Name").Required()),
        IntFlag(&count_, 1, FlagOptions().Short("t").Long("threads").Desc("Count")),
        BoolFlag(&verbose_, false, FlagOptions().Short("v").Long("verbose").Desc("Talk")),
        StringFlag(&out_, "",
                   FlagOptions()
                       .Short("o")
                       .Long("output")
                       .Deprecated(std::vector<std::string>{"x", "old-out"})
                       .Desc("Output")),
    };
    auto hidden = std::make_shared<Command>();
    hidden->name = "secret";
    hidden->hidden = true;
    hidden->run = [this] { ++hidden_runs_; };
    // Shares verbose_ with sub's switch; only --on is tested.
    hidden->flags = {BoolFlag(&verbose_, false, FlagOptions().Long("on").Desc("On"))};
    auto manual = std::make_shared<Command>();
    manual->name = "manual";
    manual->hidden = true;
    // Has no man_page, so opening it passes an empty page.
    manual->is_manual_cmd = true;

    cli_.name = "prog";
    cli_.desc = "A program";
    cli_.man_path = "/docs";
    cli_.man_page = "prog/prog.html";
    cli_.run = [this] { ++root_runs_; };
    cli_.commands = {sub, hidden, manual};
    cli_.flags = {BoolFlag(&version_, false,
                           FlagOptions().Long("version").Desc("Prints version information"))};
    cli_.writer = &out_stream_;
    // Records "dir|page" and reports success instead of launching a viewer.
    cli_.open_manual = [this](const std::string& dir, const std::string& page) {
      opened_.push_back(dir + "|" + page);
      return Error();
    };
  }

  void TearDown() override { unsetenv("NVFLAG_TEST_ADDR"); }

  // The stream is not cleared here; loop tests clear it after SetUp.
  std::string Run(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    Error err = cli_.Parse(args);
    EXPECT_FALSE(err) << err.Message();
    return out_stream_.str();
  }

  // Hidden commands are left out, while the width still counts "secret". The help switch comes
  // last.
  const std::string kRootUsage =
      "prog [<command>] [<args>]\n\n"
      "  sub      A sub-command\n\n"
      "Optional Flags:\n\n"
      "     --version                Prints version information\n"
      "  -h,--help                   Prints the help message\n\n";
  const std::string kSubUsage =
      "prog sub [<args>]\n\n"
      "Required Flags:\n\n"
      "  -c,--cluster                Address\n"
      "     --name                   Name\n\n"
      "Optional Flags:\n\n"
      "  -t,--threads                Count\n"
      "  -v,--verbose                Talk\n"
      "  -o,--output                 Output\n"
      "  -h,--help                   Prints the help message\n\n";

  CLI cli_;
  std::ostringstream out_stream_;
  std::vector<std::string> opened_;
  std::string addr_, name_, out_;
  int64_t count_ = 0;
  bool verbose_ = false, version_ = false;
  int root_runs_ = 0, sub_runs_ = 0, hidden_runs_ = 0;
};

TEST_F(CliTest, NoArgumentsPrintUsageWithoutRunning) {
  EXPECT_EQ(Run({}), kRootUsage);
  EXPECT_EQ(root_runs_, 0);
}

// Usage is printed before the environment is read, so addr_ stays empty.
TEST_F(CliTest, SubCommandWithoutArgumentsPrintsItsUsageAndReadsNoEnvironment) {
  setenv("NVFLAG_TEST_ADDR", "envhost", 1);
  EXPECT_EQ(Run({"sub"}), kSubUsage);
  EXPECT_EQ(addr_, "");
  EXPECT_EQ(sub_runs_, 0);
}

TEST_F(CliTest, RunsWithValidatedValues) {
  EXPECT_EQ(Run({"sub", "-c", "h", "--name", "n", "-t", "0x10", "-v", "-o", "f"}), "");
  EXPECT_EQ(sub_runs_, 1);
  EXPECT_EQ(addr_, "http://h:8091");
  EXPECT_EQ(name_, "n");
  EXPECT_EQ(count_, 16);
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(out_, "f");
}

// An environment value counts as given and gets what the same value on the command
// line gets: normalised when accepted, refused with the same message otherwise
// (credentials masked), unless the command line replaces it.
TEST_F(CliTest, EnvironmentValuesAreValidatedLikeTheCommandLine) {
  const std::string refused_path =
      "Host has path `/with/path` specified, but paths are not allowed\n\nPlease specify a "
      "hostname using one of the following patterns:\n\n* <addr>:<port>\n* "
      "http://<addr>:<port>\n* norvelle://<addr>\n\n";
  const std::string refused_credentials =
      "Host has credentials `odd:***` specified, but credentials are not allowed\n\nPlease "
      "specify a hostname using one of the following patterns:\n\n* <addr>:<port>\n* "
      "http://<addr>:<port>\n* norvelle://<addr>\n\n";
  // The cases show that an environment value is refused before missing flags are named, that a
  // command-line value replaces a bad environment value, and that -h prints usage without checking
  // the environment.
  struct Case {
    std::string env;
    std::vector<std::string> args;
    std::string out;   // before the usage of `sub` when the run is refused
    std::string addr;  // when it runs
    int runs;
  } cases[] = {
      {"h", {"sub", "--name", "n"}, "", "http://h:8091", 1},
      {"norvelles://h", {"sub", "--name", "n"}, "", "https://h:18091", 1},
      {"h/with/path", {"sub", "--name", "n"}, refused_path + kSubUsage, "", 0},
      {"http://odd:TopSecret99@h:1",
       {"sub", "--name", "n"},
       refused_credentials + kSubUsage,
       "",
       0},
      // Refused before the missing flags are named, as on the command line.
      {"http://odd:TopSecret99@h:1", {"sub", "-v"}, refused_credentials + kSubUsage, "", 0},
      {"h/with/path", {"sub", "--name", "n", "-c", "cli:1"}, "", "http://cli:1", 1},
      {"h/with/path", {"sub", "-h"}, kSubUsage, "", 0},
  };
  for (const Case& c : cases) {
    // Fresh flags per case, since found_env and the other findings persist otherwise.
    SetUp();
    out_stream_.str("");
    setenv("NVFLAG_TEST_ADDR", c.env.c_str(), 1);
    const std::string out = Run(c.args);
    const std::string where = c.env + " " + ::testing::PrintToString(c.args);
    EXPECT_EQ(out, c.out) << where;
    EXPECT_EQ(sub_runs_, c.runs) << where;
    if (c.runs) {
      EXPECT_EQ(addr_, c.addr) << where;
    }
    // Checks that the password never appears in the output; it is masked as "odd:***".
    EXPECT_EQ(out.find("TopSecret99"), std::string::npos) << where;
  }
}

TEST_F(CliTest, CommandLineReplacesEnvironmentSilently) {
  setenv("NVFLAG_TEST_ADDR", "envhost", 1);
  // No warning is printed about the replaced environment value.
  EXPECT_EQ(Run({"sub", "--name", "n", "-c", "cli:1"}), "");
  EXPECT_EQ(addr_, "http://cli:1");
}

TEST_F(CliTest, FlagDashesNeedNotFitTheName) {
  // A single dash with a long name and a double dash with a short name both match.
  EXPECT_EQ(Run({"sub", "-cluster", "h", "--v", "--name", "n"}), "");
  EXPECT_EQ(addr_, "http://h:8091");
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(sub_runs_, 1);
}

TEST_F(CliTest, Errors) {
  // Each message is followed by the usage of the command where parsing stopped. At the root, flags
  // are parsed, so "sub" after --version is a bare word. A value starting with a dash is refused
  // as an argument. Errors and unknown flags win over -h anywhere in the line.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // printed before the usage of `sub` (or the root when prefixed so)
    bool root = false;
  } cases[] = {
      {{"nope"}, "Invalid subcommand `nope`\n\n", true},
      {{"--version", "sub"}, "Expected flag: sub\n\n", true},
      {{"--verbose"}, "Unknown flag: --verbose\n\n", true},
      {{"sub", "-"}, "Unknown flag: -\n\n"},
      {{"sub", "--"}, "Unknown flag: --\n\n"},
      {{"sub", "--version"}, "Unknown flag: --version\n\n"},
      {{"sub", "-v", "true"}, "Expected flag: true\n\n"},
      {{"sub", "-c", "a", "--cluster", "b"}, "Argument for -c/--cluster already specified\n\n"},
      {{"sub", "-x", "a", "-o", "b"},
       "Warning: -x is deprecated, use -o/--output\n"
       "Argument for -o/--output already specified by a deprecated flag (-x,--old-out)\n\n"},
      {{"sub", "-t"}, "Expected argument for option: -t\n\n"},
      {{"sub", "-t", "-1"}, "Expected argument for option: -t\n\n"},
      {{"sub", "-t", "ten"},
       "Unable to process value for flag: -t. strconv.ParseInt: parsing \"ten\": invalid "
       "syntax\n\n"},
      {{"sub", "-c", "ftp://h"},
       "Invalid hostname, ftp is not an accepted scheme\n\nPlease specify a hostname using one of "
       "the following patterns:\n\n* <addr>:<port>\n* http://<addr>:<port>\n* "
       "norvelle://<addr>\n\n"},
      {{"sub", "-v"},
       "Flag required, but not specified: -c/--cluster\nFlag required, but not specified: "
       "-/--name\n\n"},
      {{"sub", "-t", "ten", "-h"},
       "Unable to process value for flag: -t. strconv.ParseInt: parsing \"ten\": invalid "
       "syntax\n\n"},
      {{"sub", "-h", "-z"}, "Unknown flag: -z\n\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    out_stream_.str("");
    std::string out = Run(c.args);
    std::string usage = c.root ? kRootUsage : kSubUsage;
    // Labels a failure with the last argument of the case.
    EXPECT_EQ(out, c.message + usage) << c.args.back();
    EXPECT_EQ(sub_runs_ + root_runs_, 0);
    // No error case opens a page.
    EXPECT_TRUE(opened_.empty());
  }
}

TEST_F(CliTest, DeprecatedNameWarnsAndWorks) {
  // Only the warning line is written; the run proceeds with the value.
  EXPECT_EQ(Run({"sub", "--old-out", "f", "-c", "h", "--name", "n"}),
            "Warning: --old-out is deprecated, use -o/--output\n");
  EXPECT_EQ(out_, "f");
  EXPECT_EQ(sub_runs_, 1);
}

TEST_F(CliTest, ShortHelpPrintsUsageEvenWithMissingRequiredFlags) {
  EXPECT_EQ(Run({"sub", "-h"}), kSubUsage);
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(sub_runs_, 0);
}

TEST_F(CliTest, LongHelpOpensThePage) {
  // The page path is relative to man_path and is the sub-command's own page.
  EXPECT_EQ(Run({"sub", "-t", "2", "--help"}), "");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], "/docs|prog/prog-sub.html");
  EXPECT_EQ(sub_runs_, 0);
}

TEST_F(CliTest, HelpSpellingsFollowTheDashes) {
  // "--h" is a long spelling and opens the page; "-help" is a short spelling and prints usage.
  EXPECT_EQ(Run({"sub", "--h"}), "");
  EXPECT_EQ(opened_.size(), 1u);
  SetUp();
  out_stream_.str("");
  EXPECT_EQ(Run({"sub", "-help"}), kSubUsage);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(CliTest, LongHelpWithoutPagePrintsUsage) {
  // Without a page, --help prints the hidden command's own usage.
  std::string out = Run({"secret", "--help"});
  EXPECT_EQ(out,
            "prog secret [<args>]\n\nOptional Flags:\n\n     --on                     On\n"
            "  -h,--help                   Prints the help message\n\n");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(CliTest, HiddenCommandIsSelectable) {
  EXPECT_EQ(Run({"secret", "--on"}), "");
  EXPECT_EQ(hidden_runs_, 1);
}

TEST_F(CliTest, ManualCommandOpensItsPageAtOnce) {
  // The manual command ignores its arguments and opens an empty page under man_path.
  EXPECT_EQ(Run({"manual", "anything"}), "");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], "/docs|");
}

TEST_F(CliTest, ManualErrorsAreWrittenWithALineFeed) {
  cli_.open_manual = [](const std::string&, const std::string&) {
    return backup::utils::NewError("Man file `/docs/prog/prog-sub.html` does not exist");
  };
  // Only the error and its line feed are written; no usage follows.
  EXPECT_EQ(Run({"sub", "--help"}), "Man file `/docs/prog/prog-sub.html` does not exist\n");
}

TEST_F(CliTest, RootRunsWithItsFlags) {
  EXPECT_EQ(Run({"--version"}), "");
  EXPECT_TRUE(version_);
  EXPECT_EQ(root_runs_, 1);
}

TEST(CliFaultTest, DuplicateNamesAreAProgramFault) {
  bool a = false, b = false;
  CLI cli;
  cli.name = "prog";
  std::ostringstream out;
  cli.writer = &out;
  // The short "h" clashes with the added help switch. The second case clashes on the long name
  // "x". Either way the fault is returned before anything is written.
  cli.flags = {BoolFlag(&a, false, FlagOptions().Short("h").Long("hard"))};
  Error err = cli.Parse({"prog", "-h"});
  EXPECT_EQ(err.Message(), "Found multiple flags defined for `h`");
  cli.flags = {BoolFlag(&a, false, FlagOptions().Long("x")),
               BoolFlag(&b, false, FlagOptions().Long("x"))};
  EXPECT_EQ(cli.Parse({"prog", "--x"}).Message(), "Found multiple flags defined for `x`");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace nvflag
