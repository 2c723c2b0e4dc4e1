#pragma once
// Starts one of the programs in the background, for tests that act on it while
// it runs (send it a signal) and then look at how it ended. Test code only.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/program/run_program.h"

namespace testprogram {

// Spawned owns one running program: started by the constructor with the
// environment rules of Run (PATH and `env` only), every signal at its default
// and none blocked, no core dump, standard input from /dev/null (or
// `stdin_file`), standard output and standard error into `output_file` (or
// onto the descriptor of an OutputFd: the write end of a pipe the test reads,
// say); or, given the terminal side of a pseudo-terminal, in a session of its
// own whose controlling terminal, standard input, output and error that
// terminal is. A program still running when the object goes away is killed.
// One test thread uses it.
class Spawned {
 public:
  // A descriptor the program gets as its standard output and error, and only
  // so: the test's own descriptors should close on exec.
  struct OutputFd {
    int fd;
  };

  Spawned(const Invocation& run, const std::string& output_file) {
    Start(run, output_file, -1, -1);
  }
  Spawned(const Invocation& run, OutputFd output) { Start(run, "", output.fd, -1); }
  Spawned(const Invocation& run, int terminal) { Start(run, "", -1, terminal); }
  ~Spawned() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(60));
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool started() const { return pid_ > 0; }
  // The program's process id (its main thread's), while it runs.
  pid_t pid() const { return pid_; }
  void Signal(int signo) const {
    if (pid_ > 0 && !status_) ::kill(pid_, signo);
  }

  // Waits at most `bound` for the program to end: its exit status, or 128 +
  // the signal that ended it; nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!status_ && pid_ > 0) {
      int st = 0;
      pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (got < 0 || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
  }

 private:
  void Start(const Invocation& run, const std::string& output_file, int output_fd, int terminal) {
    std::vector<std::string> argv_text = {run.exe};
    argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env_text = {"PATH=" + run.path};
    for (const auto& [k, v] : run.env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string in = run.stdin_file.empty() ? "/dev/null" : run.stdin_file;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    const struct rlimit no_core = {0, 0};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (terminal >= 0) {
        if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(127);
        ::dup2(terminal, STDIN_FILENO);
        ::dup2(terminal, STDOUT_FILENO);
        ::dup2(terminal, STDERR_FILENO);
        if (terminal > STDERR_FILENO) ::close(terminal);
      } else {
        int in_fd = ::open(in.c_str(), O_RDONLY);
        int out_fd = output_fd >= 0
                         ? output_fd
                         : ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in_fd < 0 || out_fd < 0) ::_exit(127);
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(out_fd, STDERR_FILENO);
      }
      ::setrlimit(RLIMIT_CORE, &no_core);
      // A signal ignored here would stay ignored across exec, and one blocked
      // would stay blocked: the program starts as from a fresh shell.
      for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &by_default, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testprogram
