#pragma once
// Runs one of the programs the way a user's shell would, for tests that check
// what it prints and how it ends. Test code only.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testprogram {

// `s` as one word for /bin/sh, whatever it holds.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permissions a program run from this test gives a file it creates: 0660
// less the umask it inherits from the test.
inline std::filesystem::perms NewFilePerms() {
  std::ifstream status("/proc/self/status");
  unsigned mask = 022;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) mask = std::stoul(line.substr(6), nullptr, 8);
  }
  return static_cast<std::filesystem::perms>(0660 & ~mask);
}

// The last line of `text`, line feed included.
inline std::string LastLineOf(const std::string& text) {
  size_t begin = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
  return text.substr(begin == std::string::npos ? 0 : begin + 1);
}

struct Outcome {
  std::string out;  // standard output (and standard error when merged)
  int status = -1;  // exit status, or 128 + the signal that ended it

  // The last line printed, line feed included: a run's result line.
  std::string LastLine() const { return LastLineOf(out); }
};

struct Invocation {
  std::string exe;
  std::vector<std::string> args;
  // The whole environment: PATH plus `env`, nothing inherited.
  std::string path = "/usr/bin:/bin";
  std::map<std::string, std::string> env;
  std::string stdin_file;     // empty: /dev/null
  bool merge_stderr = false;  // else standard error is dropped
};

inline Outcome Run(const Invocation& run) {
  std::string cmd = "env -i PATH=" + ShellQuote(run.path);
  for (const auto& [k, v] : run.env) cmd += " " + k + "=" + ShellQuote(v);
  cmd += " " + ShellQuote(run.exe);
  for (const auto& a : run.args) cmd += " " + ShellQuote(a);
  cmd += " < " + (run.stdin_file.empty() ? std::string("/dev/null") : ShellQuote(run.stdin_file));
  cmd += run.merge_stderr ? " 2>&1" : " 2>/dev/null";
  Outcome o;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

// `run` under time(1), which writes the program's peak resident memory to `report_file`
// once it ends (read it with ReportedPeakKiB). time's own child starts small, whereas a
// program forked straight from a test would count what the test holds (an emulator's
// documents, say).
inline Invocation Measured(Invocation run, const std::string& report_file) {
  run.args.insert(run.args.begin(), {"-f", "%M", "-o", report_file, run.exe});
  run.exe = "/usr/bin/time";
  return run;
}

// The peak resident memory, in KiB, that a Measured run wrote to `report_file` (0 when
// nothing was reported).
inline long ReportedPeakKiB(const std::string& report_file) {
  // The last line is the peak (a line naming the exit status may come before it).
  std::string report = ReadFile(report_file);
  while (!report.empty() && report.back() == '\n') report.pop_back();
  return std::stol("0" + report.substr(report.rfind('\n') + 1));
}

// Runs `run` Measured; `peak_kib` gets its peak resident memory in KiB.
inline Outcome RunMeasured(const Invocation& run, const std::string& report_file, long* peak_kib) {
  Outcome o = Run(Measured(run, report_file));
  *peak_kib = ReportedPeakKiB(report_file);
  return o;
}

// A test of one program: a scratch directory (tmp_) for each test, with a
// stand-in for xdg-open on the program's PATH that records the pages it was
// asked to open (Opened) and prints "viewer-output".
class ProgramTest : public ::testing::Test {
 protected:
  explicit ProgramTest(std::string exe) : exe_(std::move(exe)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "program_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    std::filesystem::create_directories(tmp_ + "/fakebin");
    std::ofstream(tmp_ + "/fakebin/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << tmp_ << "/opened\necho viewer-output\n";
    std::filesystem::permissions(tmp_ + "/fakebin/xdg-open", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // Runs the program (or `exe`) with a clean environment plus `env`, `input`
  // on standard input, and captures its standard output.
  Outcome Run(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, const std::string& input = "",
              const std::string& exe = "", const std::string& path = "") {
    std::string in_file = tmp_ + "/stdin";
    std::ofstream(in_file, std::ios::binary) << input;
    Invocation run;
    run.exe = exe.empty() ? exe_ : exe;
    run.args = args;
    run.env = env;
    run.path = path.empty() ? tmp_ + "/fakebin:/usr/bin:/bin" : path;
    run.stdin_file = in_file;
    return testprogram::Run(run);
  }

  std::string Opened() const { return ReadFile(tmp_ + "/opened"); }

  std::string tmp_;

 private:
  std::string exe_;
};

}  // namespace testprogram
