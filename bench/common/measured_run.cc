/*
 * Runs a program under /usr/bin/time in a forked child whose output is appended to a file, then
 * reads time's figures back from a temporary file to fill MeasuredRun. If the temporary file
 * cannot be made, or the fork or wait fails, status stays -1.
 */
#include "bench/common/measured_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

MeasuredRun RunMeasured(const std::vector<std::string>& argv, const std::string& output) {
  MeasuredRun run;
  char figures[] = "/tmp/measured_run_XXXXXX";
  const int figures_fd = mkstemp(figures);
  if (figures_fd < 0) return run;
  close(figures_fd);
  // The format writes elapsed, user and system seconds and peak resident KiB on one line, in the
  // order they are parsed at the end.
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%e %U %S %M", "-o", figures, "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    // The child exits 127 if time itself cannot be started.
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    unlink(figures);
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // GNU time writes a line about a failed status before the figures: take the last line.
  std::ifstream in(figures);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  unlink(figures);
  std::istringstream fields(last);
  // A last line without four numbers marks the run as not measured, with status -1.
  if (!(fields >> run.wall_s >> run.user_s >> run.sys_s >> run.peak_kib)) run.status = -1;
  return run;
}

}  // namespace bench
