// What the two programs' command trees do alike, in-process: the common flags and their
// environment defaults, usage texts, help pages and the version line, run through every
// command of nvimport and of nvexport.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/cmd/nvexport/command_tree.h"
#include "backup/cmd/nvexport/usage_texts_for_test.h"
#include "backup/cmd/nvimport/command_tree.h"
#include "backup/cmd/nvimport/shared_flags.h"
#include "backup/cmd/nvimport/usage_texts_for_test.h"

namespace nvimport {
namespace {

// What one parse left behind: the tree is built afresh for each.
struct Parsed {
  std::string out;     // what the tree printed
  std::string opened;  // the help page it opened last, as "<dir>/<page>"
  int runs = 0;        // calls of any run operation
  // The common flags of the command named first (json where none is).
  std::string host, username, password, cert_file, log_file;
  bool no_ssl_verify = false, verbose = false;
  int64_t threads = 0;
};

// Takes the common flags out of a command's settings.
template <typename Context>
void TakeCommonFlags(const Context& c, Parsed& parsed) {
  parsed.host = c.host;
  parsed.username = c.username;
  parsed.password = c.password;
  parsed.cert_file = c.cert_file;
  parsed.no_ssl_verify = c.no_ssl_verify;
  parsed.log_file = c.log_file;
  parsed.verbose = c.verbose;
  parsed.threads = c.threads;
}

// Stands in for the help-page opener: notes the page instead of opening it.
template <typename Cli>
void NoteOpenedPage(Cli& cli, Parsed& parsed) {
  cli.open_manual = [&parsed](const std::string& dir, const std::string& page) {
    parsed.opened = dir + "/" + page;
    return backup::utils::Error();
  };
}

Parsed ParseImport(std::vector<std::string> args) {
  Parsed parsed;
  ImportContext root;
  CsvContext csv;
  JsonContext json;
  std::ostringstream out;
  RunOperations run{[&] { ++parsed.runs; }, [&] { ++parsed.runs; }};
  auto cli = BuildCli(root, csv, json, "/docs", std::move(run), out);
  EXPECT_TRUE(cli.ok());
  NoteOpenedPage(*cli, parsed);
  const bool is_csv = !args.empty() && args[0] == "csv";
  args.insert(args.begin(), "nvimport");
  EXPECT_FALSE(cli->Parse(args));
  parsed.out = out.str();
  if (is_csv) {
    TakeCommonFlags(csv, parsed);
  } else {
    TakeCommonFlags(json, parsed);
  }
  return parsed;
}

Parsed ParseExport(std::vector<std::string> args) {
  Parsed parsed;
  nvexport::ExportContext root;
  nvexport::JsonContext json;
  std::ostringstream out;
  auto cli = nvexport::BuildCli(
      root, json, "/docs", [&] { ++parsed.runs; }, out);
  EXPECT_TRUE(cli.ok());
  NoteOpenedPage(*cli, parsed);
  args.insert(args.begin(), "nvexport");
  EXPECT_FALSE(cli->Parse(args));
  parsed.out = out.str();
  TakeCommonFlags(json, parsed);
  return parsed;
}

struct Command {
  std::string name;
  std::string usage;
  // The flags that, with the cluster and the credentials, make a line that runs.
  std::vector<std::string> rest;
};

struct Program {
  std::string name;
  std::string root_usage;
  std::vector<Command> commands;
  Parsed (*parse)(std::vector<std::string> args);
};

std::ostream& operator<<(std::ostream& os, const Program& p) { return os << p.name; }

const Program kPrograms[] = {
    {"nvimport",
     testdata::kRootUsage,
     {{"csv", testdata::kCsvUsage, {"-b", "b", "-d", "d", "-g", "k"}},
      {"json", testdata::kJsonUsage, {"-b", "b", "-d", "d", "-f", "list"}}},
     ParseImport},
    {"nvexport",
     nvexport::testdata::kRootUsage,
     {{"json", nvexport::testdata::kJsonUsage, {"-b", "b", "-f", "list", "-o", "o"}}},
     ParseExport},
};

class BothCommandTreesTest : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    for (const char* v : {"NV_CLUSTER", "NV_USERNAME", "NV_PASSWORD"}) unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  const Program& program() const { return GetParam(); }
  Parsed Parse(std::vector<std::string> args) const { return program().parse(std::move(args)); }

  // `command`, then `head`, then the command's other flags.
  static std::vector<std::string> Line(const Command& command, std::vector<std::string> head) {
    head.insert(head.begin(), command.name);
    head.insert(head.end(), command.rest.begin(), command.rest.end());
    return head;
  }
};

TEST_P(BothCommandTreesTest, UsageTexts) {
  Parsed root = Parse({});
  EXPECT_EQ(root.out, program().root_usage);
  EXPECT_EQ(root.runs, 0);
  for (const Command& c : program().commands) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.name}, std::vector<std::string>{c.name, "-h"}}) {
      Parsed p = Parse(args);
      EXPECT_EQ(p.out, c.usage) << ::testing::PrintToString(args);
      EXPECT_EQ(p.runs, 0) << ::testing::PrintToString(args);
    }
  }
}

// Each common flag comes from the command line, else from its environment variable.
// The credentials are used unchanged (even where they start with a dash); the cluster
// address is normalised as it is from the command line.
TEST_P(BothCommandTreesTest, CommonFlagsFromTheLineOrTheEnvironment) {
  struct Case {
    std::string cluster, username, password;  // the environment
    std::vector<std::string> head;            // the common flags given
    std::string host, want_username, want_password;
  } cases[] = {
      {"db1",
       "envuser",
       "-starts-with-dash",
       {},
       "http://db1:8091",
       "envuser",
       "-starts-with-dash"},
      {"envhost",
       "envuser",
       "envpassword",
       {"-c", "http://clihost:9000", "-u", "u", "-p", "p"},
       "http://clihost:9000",
       "u",
       "p"},
  };
  for (const Case& e : cases) {
    setenv("NV_CLUSTER", e.cluster.c_str(), 1);
    setenv("NV_USERNAME", e.username.c_str(), 1);
    setenv("NV_PASSWORD", e.password.c_str(), 1);
    for (const Command& c : program().commands) {
      const std::vector<std::string> args = Line(c, e.head);
      Parsed p = Parse(args);
      EXPECT_EQ(p.out, "") << ::testing::PrintToString(args);
      EXPECT_EQ(p.runs, 1) << ::testing::PrintToString(args);
      EXPECT_EQ(p.host, e.host) << ::testing::PrintToString(args);
      EXPECT_EQ(p.username, e.want_username) << ::testing::PrintToString(args);
      EXPECT_EQ(p.password, e.want_password) << ::testing::PrintToString(args);
    }
  }
}

// The common flags by their long and short names, and their defaults.
TEST_P(BothCommandTreesTest, CommonFlagsLongShortAndDefault) {
  struct Case {
    std::vector<std::string> head;
    std::string host, username, password, cert_file, log_file;
    bool no_ssl_verify, verbose;
    int64_t threads;
  } cases[] = {
      {{"--cluster", "norvelles://db1", "--username", "u", "--password", "p", "--cacert", "ca",
        "--no-ssl-verify", "--log-file", "l", "--verbose", "--threads", "0x4"},
       "https://db1:18091",
       "u",
       "p",
       "ca",
       "l",
       true,
       true,
       4},
      // -t takes C's number forms: 010 is octal.
      {{"-c", "db1", "-u", "user", "-p", "pw", "-l", "log.txt", "-v", "-t", "010"},
       "http://db1:8091",
       "user",
       "pw",
       "",
       "log.txt",
       false,
       true,
       8},
      {{"-c", "db1", "-u", "u", "-p", "p", "-t", "3"},
       "http://db1:8091",
       "u",
       "p",
       "",
       "",
       false,
       false,
       3},
      {{"-c", "db1", "-u", "u", "-p", "p"}, "http://db1:8091", "u", "p", "", "", false, false, 1},
  };
  for (const Case& e : cases) {
    for (const Command& c : program().commands) {
      const std::vector<std::string> args = Line(c, e.head);
      Parsed p = Parse(args);
      const std::string where = ::testing::PrintToString(args);
      EXPECT_EQ(p.out, "") << where;
      EXPECT_EQ(p.runs, 1) << where;
      EXPECT_EQ(p.host, e.host) << where;
      EXPECT_EQ(p.username, e.username) << where;
      EXPECT_EQ(p.password, e.password) << where;
      EXPECT_EQ(p.cert_file, e.cert_file) << where;
      EXPECT_EQ(p.log_file, e.log_file) << where;
      EXPECT_EQ(p.no_ssl_verify, e.no_ssl_verify) << where;
      EXPECT_EQ(p.verbose, e.verbose) << where;
      EXPECT_EQ(p.threads, e.threads) << where;
    }
  }
}

TEST_P(BothCommandTreesTest, EnvironmentIsNotReadWithoutFlags) {
  setenv("NV_CLUSTER", "envhost", 1);
  for (const Command& c : program().commands) {
    Parsed p = Parse({c.name});
    EXPECT_EQ(p.out, c.usage) << c.name;
    EXPECT_EQ(p.host, "") << c.name;
  }
}

TEST_P(BothCommandTreesTest, VersionLine) {
  Parsed p = Parse({"--version"});
  EXPECT_EQ(p.out, program().name + " version 1.0.1 (" + BuildRevision() + ")\n");
  EXPECT_EQ(p.runs, 0);
  EXPECT_EQ(std::string(kVersion), "1.0.1");
}

TEST_P(BothCommandTreesTest, LongHelpOpensEachCommandsPage) {
  const std::string dir = "/docs/" + program().name + "/" + program().name;
  struct Case {
    std::vector<std::string> args;
    std::string page;
  };
  std::vector<Case> cases = {{{"--help"}, dir + ".html"}};
  for (const Command& c : program().commands) {
    cases.push_back({{c.name, "--help"}, dir + "-" + c.name + ".html"});
    // The command's flags before --help change nothing.
    cases.push_back({{c.name, "-c", "h", "--help"}, dir + "-" + c.name + ".html"});
  }
  for (const Case& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.opened, c.page) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.runs, 0) << ::testing::PrintToString(c.args);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, BothCommandTreesTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace nvimport
