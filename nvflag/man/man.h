#pragma once

#include <string>
#include <vector>

#include "backup/utils/error.h"

namespace nvflag::man {

using backup::utils::Error;

// "Man file `<path>` does not exist": the page is missing or is a directory.
class ManPathError final : public backup::utils::ErrorObject {
 public:
  explicit ManPathError(std::string path) : path_(std::move(path)) {}
  std::string Message() const override { return "Man file `" + path_ + "` does not exist"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "Unable to open man page using `<exe>`, <reason>": the viewer could not be
// started. `exe` is the name the tools have always shown for their launcher.
class ManExecutionError final : public backup::utils::ErrorObject {
 public:
  ManExecutionError(std::string path, std::string exe, Error err)
      : path_(std::move(path)), exe_(std::move(exe)), err_(std::move(err)) {}
  std::string Message() const override {
    return "Unable to open man page using `" + exe_ + "`, " + err_.Message();
  }
  const Error* Cause() const override { return &err_; }
  const std::string& path() const { return path_; }
  const std::string& exe() const { return exe_; }

 private:
  std::string path_;
  std::string exe_;
  Error err_;
};

// How a page is opened: `program` (looked up in PATH) is started with `args`
// followed by the page's path; `shown_name` is the launcher named in errors.
struct Launcher {
  std::string program;
  std::vector<std::string> args;
  std::string shown_name;
};

// xdg-open, shown as "start".
Launcher DefaultLauncher();

// The reason given when the launcher is not found in PATH.
const Error& ErrLauncherNotFound();

// Joins `manpath` and `page`, checks that the page is an existing file, opens it
// with the default launcher and waits for the launcher to end (its exit status is
// not looked at). The launcher's standard output is ours, its standard input and
// standard error go to /dev/null. Blocks the calling thread.
Error ShowManual(const std::string& manpath, const std::string& page);
Error ShowManualWith(const std::string& manpath, const std::string& page, const Launcher& launcher);

// Lexical path joining and cleaning ("a//b/../c" is "a/c"; empty parts are skipped).
std::string JoinPath(const std::string& dir, const std::string& name);
std::string CleanPath(const std::string& path);

}  // namespace nvflag::man
