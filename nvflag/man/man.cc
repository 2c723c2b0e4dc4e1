/*
 * Opens a manual page with an external launcher program. ShowManualWith joins the path lexically
 * and stats it, refusing a missing page or a directory with ManPathError. It then spawns the
 * launcher with the page path, redirecting its stdin and stderr to /dev/null and resetting
 * SIGPIPE, and waits for it. A failure to start is wrapped in ManExecutionError under the
 * launcher's shown name. CleanPath and JoinPath work on text only and never touch the filesystem.
 */
#include "nvflag/man/man.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

// Declared so that the spawned launcher inherits this process's environment.
extern char** environ;

namespace nvflag::man {

Launcher DefaultLauncher() { return Launcher{"xdg-open", {}, "start"}; }

const Error& ErrLauncherNotFound() {
  // Allocated once and never destroyed, so the returned reference stays valid even during static
  // destruction.
  static const Error& e = *new Error(backup::utils::NewError("executable file not found in $PATH"));
  return e;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    // Empty parts from "//" or a trailing slash, and "." parts, are dropped.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous real part. At the root of a rooted path it is dropped ("/.." is
      // "/"); otherwise it is kept ("../a" stays). For example, "a//b/../c" collects a and b, pops
      // b, then adds c to give "a/c".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A path that cancels out, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Two empty inputs give "" rather than ".".
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(dir + "/" + name);
}

namespace {

// Starts the launcher and waits for it; only a failure to start is an error.
Error Launch(const Launcher& launcher, const std::string& page) {
  std::vector<std::string> argv_text;
  argv_text.push_back(launcher.program);
  argv_text.insert(argv_text.end(), launcher.args.begin(), launcher.args.end());
  argv_text.push_back(page);
  std::vector<char*> argv;
  // The pointers point into argv_text, which must stay alive until the spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  // posix_spawn requires argv to end with a null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdin and stderr are redirected; stdout is inherited.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The child writes to our standard output: what we wrote so far goes first.
  std::cout.flush();
  // Both the C++ stream and C stdio are flushed, since either may hold buffered output.
  std::fflush(stdout);
  // The tools ignore SIGPIPE; the viewer gets it back at its default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without POSIX_SPAWN_SETSIGDEF, the signal set given to setsigdefault is not applied.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, launcher.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // ENOENT maps to the shared not-found error; any other code becomes its strerror text.
    if (rc == ENOENT) return ErrLauncherNotFound();
    return backup::utils::NewError(std::strerror(rc));
  }
  int status = 0;
  // The wait is retried when interrupted by a signal; the exit status is not examined.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Error();
}

}  // namespace

Error ShowManualWith(const std::string& manpath, const std::string& page,
                     const Launcher& launcher) {
  std::string path = JoinPath(manpath, page);
  struct stat st {};
  // Any stat failure, not only a missing file, is reported as ManPathError.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return backup::utils::MakeError<ManPathError>(path);
  }
  if (Error err = Launch(launcher, path)) {
    // The error names the launcher by shown_name rather than by the program actually run.
    return backup::utils::MakeError<ManExecutionError>(path, launcher.shown_name, err);
  }
  return Error();
}

Error ShowManual(const std::string& manpath, const std::string& page) {
  return ShowManualWith(manpath, page, DefaultLauncher());
}

}  // namespace nvflag::man
