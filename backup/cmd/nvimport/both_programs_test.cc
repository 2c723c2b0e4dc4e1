// What both programs do alike, from their shared start-up and run frame: each case runs
// the real nvimport and the real nvexport and checks what they print and how they end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backup/cmd/nvexport/usage_texts_for_test.h"
#include "backup/cmd/nvimport/usage_texts_for_test.h"
#include "testing/program/run_program.h"
#include "testing/program/spawn_program.h"

namespace nvimport {
namespace {

namespace fs = std::filesystem;
using testprogram::Outcome;
using testprogram::ReadFile;

// A cluster address where nothing listens: a run that gets that far fails at once.
const char kNoCluster[] = "127.0.0.1:1";

struct Program {
  std::string name;  // "nvimport", "nvexport"
  std::string exe;
  std::string failed;  // the json command's failure line before the error's text
  // The failure line of a json command line that reaches the run operation, where
  // its text does not depend on the machine ("" where it does).
  std::string run_line;
  std::string json_usage;  // the json command's usage text
  // Every command ("" is the root), each with a help page, and its usage text.
  std::vector<std::pair<std::string, std::string>> commands;
  // A json command line that parses and reaches the run operation, without
  // --password; the input (made here) and the output file, when there are
  // ones, are in `dir`.
  std::vector<std::string> (*json)(const std::string& dir);
};

std::ostream& operator<<(std::ostream& os, const Program& p) { return os << p.name; }

std::vector<std::string> ImportJson(const std::string& dir) {
  std::ofstream(dir + "/in.json");
  return {"json", "-c",   kNoCluster, "-u", "u", "-b", "b", "-d", "file://" + dir + "/in.json",
          "-f",   "lines"};
}

std::vector<std::string> ExportJson(const std::string& dir) {
  return {"json", "-c", kNoCluster, "-u", "u", "-b", "b", "-f", "lines", "-o", dir + "/out.json"};
}

const Program kPrograms[] = {
    {"nvimport",
     NVIMPORT_BIN,
     "Json import failed: ",
     "Json import failed: Key generator contains an empty expression\n",
     testdata::kJsonUsage,
     {{"", testdata::kRootUsage}, {"csv", testdata::kCsvUsage}, {"json", testdata::kJsonUsage}},
     ImportJson},
    {"nvexport",
     NVEXPORT_BIN,
     "Json export failed: ",
     "",  // names how the connection failed
     nvexport::testdata::kJsonUsage,
     {{"", nvexport::testdata::kRootUsage}, {"json", nvexport::testdata::kJsonUsage}},
     ExportJson},
};

class BothProgramsTest : public testprogram::ProgramTest,
                         public ::testing::WithParamInterface<Program> {
 protected:
  BothProgramsTest() : ProgramTest(GetParam().exe) {}

  const Program& program() const { return GetParam(); }

  // The json command line with --password given and `extra` after it.
  std::vector<std::string> Json(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = program().json(tmp_);
    args.insert(args.end(), {"-p", "p"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Whether `out` is exactly one failure line of the json command.
  bool IsFailureLine(const std::string& out) const {
    const std::string& prefix = program().failed;
    return out.compare(0, prefix.size(), prefix) == 0 && out.size() > prefix.size() &&
           out.back() == '\n' && out.find('\n') == out.size() - 1;
  }

  // Whether `out` is the failure line of a json command line that reached the run.
  bool IsRunFailureLine(const std::string& out) const {
    return program().run_line.empty() ? IsFailureLine(out) : out == program().run_line;
  }

  // The directory the program finds its pages in: <build>/share/doc.
  std::string PageDir() const {
    fs::path exe = fs::canonical(program().exe);
    return (exe.parent_path().parent_path() / "share" / "doc").string();
  }
};

TEST_P(BothProgramsTest, UsageTextsByteForByte) {
  for (const auto& [command, usage] : program().commands) {
    std::vector<std::vector<std::string>> lines;
    if (command.empty()) {
      lines = {{}, {"-h"}, {"-help"}};
    } else {
      lines = {{command}, {command, "-h"}, {command, "-c", "h", "-h"}};
    }
    for (const auto& args : lines) {
      Outcome o = Run(args);
      EXPECT_EQ(o.out, usage) << ::testing::PrintToString(args);
      EXPECT_EQ(o.status, 0) << ::testing::PrintToString(args);
    }
  }
}

TEST_P(BothProgramsTest, Version) {
  Outcome o = Run({"--version"});
  EXPECT_EQ(o.out, program().name + " version 1.0.1 (" + NV_REVISION + ")\n");
  EXPECT_EQ(o.status, 0);
}

// Failures of the run frame, before any job is built: the failure line, status 1, and
// nothing left behind.
TEST_P(BothProgramsTest, RunFrameFailures) {
  std::ofstream(tmp_ + "/not-a-cert.pem") << "hello\n";
  const std::string& failed = program().failed;
  struct Case {
    std::vector<std::string> extra;
    std::string line;
  } cases[] = {
      {{"-t", "0"}, failed + "Invalid parameter error, --threads must be at least 1, got 0\n"},
      {{"-t", "0", "--log-file", tmp_ + "/never.log"},
       failed + "Invalid parameter error, --threads must be at least 1, got 0\n"},
      {{"-t", "1025"},
       failed + "Invalid parameter error, --threads must be at most 1024, got 1025\n"},
      {{"-t", "100000", "--log-file", tmp_ + "/never.log"},
       failed + "Invalid parameter error, --threads must be at most 1024, got 100000\n"},
      {{"-t", "0x7fffffffffffffff"},
       failed +
           "Invalid parameter error, --threads must be at most 1024, got 9223372036854775807\n"},
      {{"--cacert", tmp_ + "/missing.pem"},
       failed + "Invalid parameter error, Unable to read cacert file at " + tmp_ +
           "/missing.pem\n"},
      {{"--cacert", tmp_ + "/not-a-cert.pem"},
       failed + "Invalid parameter error, File at " + tmp_ +
           "/not-a-cert.pem doesn't appear to be a valid certificate\n"},
      {{"--cacert", tmp_ + "/not-a-cert.pem", "--no-ssl-verify"},
       failed + "Invalid parameter error, File at " + tmp_ +
           "/not-a-cert.pem doesn't appear to be a valid certificate\n"},
      {{"--log-file", tmp_ + "/no/such/dir/x.log"},
       failed + "open " + tmp_ + "/no/such/dir/x.log: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(Json(c.extra));
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(c.extra);
    EXPECT_EQ(o.out, c.line) << ::testing::PrintToString(c.extra);
    // With --verbose the failure is logged at info level before it is printed.
    std::vector<std::string> verbose = c.extra;
    verbose.push_back("--verbose");
    Outcome v = Run(Json(verbose));
    EXPECT_EQ(v.status, 1) << ::testing::PrintToString(verbose);
    ASSERT_GE(v.out.size(), c.line.size()) << v.out;
    EXPECT_EQ(v.out.substr(v.out.size() - c.line.size()), c.line)
        << ::testing::PrintToString(verbose);
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/never.log"));
  EXPECT_FALSE(fs::exists(tmp_ + "/out.json"));
  // The largest thread count accepted gets as far as the job.
  Outcome most = Run(Json({"-t", "1024"}));
  EXPECT_TRUE(IsRunFailureLine(most.out)) << most.out;
  EXPECT_EQ(most.status, 1);
}

TEST_P(BothProgramsTest, VerboseLogsTheFailureLineBeforePrintingIt) {
  Outcome o = Run(Json({"--verbose"}));
  EXPECT_EQ(o.status, 1);
  // The logged copy carries a time stamp in front; the printed copy ends the output.
  const size_t printed = o.out.rfind(program().failed);
  ASSERT_NE(printed, std::string::npos) << o.out;
  const std::string line = o.out.substr(printed);
  ASSERT_TRUE(IsFailureLine(line)) << o.out;
  ASSERT_GT(printed, line.size());
  EXPECT_EQ(o.out.substr(printed - line.size(), line.size()), line);
}

TEST_P(BothProgramsTest, LogFileGetsTheFailureLineAndVerboseChangesNothing) {
  for (bool verbose : {false, true}) {
    const std::string log_file = tmp_ + (verbose ? "/verbose.log" : "/run.log");
    std::vector<std::string> extra = {"--log-file", log_file};
    if (verbose) extra.push_back("-v");
    Outcome o = Run(Json(extra));
    EXPECT_TRUE(IsFailureLine(o.out)) << o.out;
    EXPECT_EQ(o.status, 1);
    std::string log = ReadFile(log_file);
    // The failure line is logged at info level: with a log file the level stays at
    // info, --verbose or not.
    ASSERT_GE(log.size(), o.out.size()) << log;
    EXPECT_EQ(log.substr(log.size() - o.out.size()), o.out);
    EXPECT_EQ(fs::status(log_file).permissions() & fs::perms::all, testprogram::NewFilePerms());
  }
}

// A log file that takes no line is said once on standard error, naming it and the
// cause; the run still ends by its own outcome, with its failure line.
TEST_P(BothProgramsTest, ALogFileThatTakesNoLineIsSaidOnce) {
  testprogram::Invocation run;
  run.exe = program().exe;
  run.args = Json({"--log-file", "/dev/full"});
  run.merge_stderr = true;
  Outcome o = testprogram::Run(run);
  EXPECT_EQ(o.status, 1);
  const std::string notice = "log file /dev/full: no space left on device";
  const size_t at = o.out.find(notice);
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(notice, at + 1), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(program().failed), std::string::npos) << o.out;
}

TEST_P(BothProgramsTest, EnvironmentDefaults) {
  std::map<std::string, std::string> env = {
      {"NV_CLUSTER", kNoCluster}, {"NV_USERNAME", "u"}, {"NV_PASSWORD", "p"}};
  // Read once there is a flag: the run gets as far as its job.
  std::vector<std::string> args = program().json(tmp_);
  args.erase(args.begin() + 1, args.begin() + 5);  // no -c and -u
  Outcome o = Run(args, env);
  EXPECT_TRUE(IsRunFailureLine(o.out)) << o.out;
  EXPECT_EQ(o.status, 1);
  // An address the validator refuses is refused from the environment too.
  env["NV_CLUSTER"] = "not-valid/address";
  o = Run(args, env);
  EXPECT_EQ(o.out,
            "Host has path `/address` specified, but paths are not allowed\n\nPlease specify a "
            "hostname using one of the following patterns:\n\n* <addr>:<port>\n* "
            "http://<addr>:<port>\n* norvelle://<addr>\n\n" +
                program().json_usage);
  EXPECT_EQ(o.status, 0);
  // Not read without one.
  EXPECT_EQ(Run({"json"}, env).out, program().json_usage);
}

// An address that carries a password is refused, and the password is shown nowhere,
// whether the address comes from -c or from NV_CLUSTER, with -u and -p given or not.
TEST_P(BothProgramsTest, CredentialsInTheAddressAreRefusedAndMasked) {
  const std::string masked =
      "Host has credentials `odd:***` specified, but credentials are not allowed\n\nPlease "
      "specify a hostname using one of the following patterns:\n\n* <addr>:<port>\n* "
      "http://<addr>:<port>\n* norvelle://<addr>\n\n" +
      program().json_usage;
  struct Case {
    std::string address;
    std::string out;  // "" where only the secret's absence is checked
  } cases[] = {
      {"http://odd:TopSecret99@127.0.0.1:1", masked},
      {"https://odd:TopSecret99@h", masked},
      {"norvelle://odd:TopSecret99@127.0.0.1", masked},
      {"HTTP://odd:TopSecret99@127.0.0.1:1", masked},
      {"http://odd:TopSecret99@127.0.0.1:1/", ""},
      {"http://odd:TopSecret99@127.0.0.1:1?x=1", ""},
      {"http://odd:TopSecret99@127.0.0.1:99999", ""},
      {"http://odd:TopSecret99@[::1", ""},
      {"http://odd:Top%zzSecret99@127.0.0.1:1", ""},
      {"odd:TopSecret99@127.0.0.1:1", ""},
      {"odd:TopSecret99@127.0.0.1", ""},
  };
  const std::string log_file = tmp_ + "/run.log";
  for (const Case& c : cases) {
    for (bool from_env : {false, true}) {
      for (bool credentials : {false, true}) {
        std::vector<std::string> args = program().json(tmp_);
        args.erase(args.begin() + 1, args.begin() + 5);  // no -c and -u
        std::map<std::string, std::string> env;
        if (from_env) {
          env["NV_CLUSTER"] = c.address;
        } else {
          args.insert(args.end(), {"-c", c.address});
        }
        if (credentials) args.insert(args.end(), {"-u", "u", "-p", "p"});
        args.insert(args.end(), {"-l", log_file, "-v"});
        Outcome o = Run(args, env);
        const std::string where = ::testing::PrintToString(args) + (from_env ? " from env" : "");
        EXPECT_EQ(o.out.find("TopSecret99"), std::string::npos) << where << "\n" << o.out;
        EXPECT_EQ(ReadFile(log_file).find("TopSecret99"), std::string::npos) << where;
        if (!c.out.empty()) {
          EXPECT_EQ(o.out, c.out) << where;
          EXPECT_EQ(o.status, 0) << where;
        }
      }
    }
  }
}

TEST_P(BothProgramsTest, PasswordPrompt) {
  const std::vector<std::string> without = program().json(tmp_);
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = without;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool runs;                // the password was read and the run went on
    std::string after_usage;  // else: the message before the usage text
  } cases[] = {
      {with({"-p"}), "s3cret\n", true, ""},
      {[&] {
         std::vector<std::string> a = without;
         a.insert(a.begin() + 1, "-p");
         return a;
       }(),
       "s3cret\n", true, ""},
      {with({"--password"}), "s3cret\r\n", true, ""},
      // The dash-led next argument stays a flag.
      {with({"-p", "-t", "1"}), "s3cret\n", true, ""},
      {with({"--password"}), "no line end", false, "EOF\n\n"},
      {with({"--password"}), "ab\x03", false, "interrupted\n\n"},
      {with({"--password"}), std::string(600, 'x'), false, "maximum byte limit (512) exceeded\n\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args, {}, c.input);
    ASSERT_EQ(o.out.rfind("Password: \n", 0), 0u) << o.out;
    if (c.runs) {
      EXPECT_TRUE(IsRunFailureLine(o.out.substr(11))) << o.out;
      EXPECT_EQ(o.status, 1);
    } else {
      EXPECT_EQ(o.out, "Password: \n" + c.after_usage + program().json_usage);
      EXPECT_EQ(o.status, 0);
    }
  }
}

// A signal that ends the program at the password prompt leaves the terminal
// as it was: echo and line editing are back on, and the program still ends by
// that signal.
TEST_P(BothProgramsTest, ASignalAtThePasswordPromptRestoresTheTerminal) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    const std::string name = strsignal(signo);
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(fcntl(terminal, F_SETFD, FD_CLOEXEC), 0);
    testprogram::Invocation run;
    run.exe = program().exe;
    run.args = program().json(tmp_);
    run.args.push_back("-p");
    run.path = tmp_ + "/fakebin:/usr/bin:/bin";
    testprogram::Spawned prompt(run, terminal);
    ASSERT_TRUE(prompt.started());

    // The prompt is up once it was printed and the terminal no longer echoes.
    std::string shown;
    bool raw = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!raw && std::chrono::steady_clock::now() < until) {
      pollfd readable = {master, POLLIN, 0};
      if (poll(&readable, 1, 10) == 1) {
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) shown.append(buf, static_cast<size_t>(n));
      }
      termios now{};
      ASSERT_EQ(tcgetattr(terminal, &now), 0);
      raw = shown.find("Password: ") != std::string::npos && (now.c_lflag & ECHO) == 0;
    }
    ASSERT_TRUE(raw) << name << ": " << shown;

    prompt.Signal(signo);
    EXPECT_EQ(prompt.Wait(std::chrono::seconds(60)), 128 + signo) << name;
    termios after{};
    ASSERT_EQ(tcgetattr(terminal, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << name;
    EXPECT_NE(after.c_lflag & ICANON, 0u) << name;
    close(master);
    close(terminal);
  }
}

TEST_P(BothProgramsTest, LongHelpOpensThePageWithXdgOpen) {
  std::string want;
  for (const auto& [page, usage] : program().commands) {
    const std::string file = program().name + (page.empty() ? "" : "-" + page) + ".html";
    // A command's flags before --help change nothing.
    for (bool with_flags : {false, true}) {
      if (with_flags && page.empty()) continue;
      std::vector<std::string> args;
      if (!page.empty()) args.push_back(page);
      if (with_flags) args.insert(args.end(), {"-c", "h"});
      args.push_back("--help");
      Outcome o = Run(args);
      EXPECT_EQ(o.out, "viewer-output\n") << ::testing::PrintToString(args);
      EXPECT_EQ(o.status, 0) << ::testing::PrintToString(args);
      want += PageDir() + "/" + program().name + "/" + file + "\n";
    }
    // The pages are really there, next to the program's directory.
    EXPECT_TRUE(fs::is_regular_file(PageDir() + "/" + program().name + "/" + file)) << file;
  }
  EXPECT_EQ(Opened(), want);
}

TEST_P(BothProgramsTest, ProgramReachedThroughASymlinkUsesItsTarget) {
  fs::create_directories(tmp_ + "/elsewhere/bin");
  fs::create_symlink(fs::canonical(program().exe), tmp_ + "/elsewhere/bin/" + program().name);
  Outcome o = Run({"json", "--help"}, {}, "", tmp_ + "/elsewhere/bin/" + program().name);
  EXPECT_EQ(o.out, "viewer-output\n");
  EXPECT_EQ(Opened(), PageDir() + "/" + program().name + "/" + program().name + "-json.html\n");
}

TEST_P(BothProgramsTest, MissingPageOrLauncher) {
  // A copy of the program in a tree without pages.
  const std::string& name = program().name;
  fs::create_directories(tmp_ + "/inst/bin");
  fs::copy_file(program().exe, tmp_ + "/inst/bin/" + name);
  Outcome o = Run({"json", "--help"}, {}, "", tmp_ + "/inst/bin/" + name);
  EXPECT_EQ(o.out, "Man file `" + tmp_ + "/inst/share/doc/" + name + "/" + name +
                       "-json.html` does not exist\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Opened(), "");

  Outcome no_launcher = Run({"json", "--help"}, {}, "", program().exe, tmp_ + "/empty");
  EXPECT_EQ(no_launcher.out,
            "Unable to open man page using `start`, executable file not found in $PATH\n");
  EXPECT_EQ(no_launcher.status, 0);
}

TEST_P(BothProgramsTest, CpuProfile) {
  // A profile file that cannot be created ends the run before any flag is parsed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"nonsense"}}) {
    Outcome bad = Run(args, {{"NV_RUNTIME_PPROF", tmp_ + "/no/such/dir/cpu.prof"}});
    EXPECT_EQ(bad.out, "open " + tmp_ + "/no/such/dir/cpu.prof: No such file or directory\n");
    EXPECT_EQ(bad.status, 1);
  }
  std::ofstream(tmp_ + "/cpu.prof") << "old contents that must go";
  Outcome ok = Run({"--version"}, {{"NV_RUNTIME_PPROF", tmp_ + "/cpu.prof"}});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out.rfind(program().name + " version 1.0.1 (", 0), 0u);
  EXPECT_TRUE(fs::exists(tmp_ + "/cpu.prof"));
  EXPECT_EQ(ReadFile(tmp_ + "/cpu.prof").find("old contents"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Programs, BothProgramsTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace nvimport
