#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "nvflag/flag.h"

namespace nvflag {

class Command;
using CommandPtr = std::shared_ptr<Command>;
struct CLI;

// Opens a help page: (help-page directory, page relative to it) -> error.
using ManualOpener = std::function<Error(const std::string& man_path, const std::string& page)>;

// The state of one parse: the CLI and the names of the commands entered so far.
struct Context {
  const CLI* cli = nullptr;
  std::vector<std::string> prev_cmds;
};

// One command of the tree. The program owns its commands and flags; the library
// appends the -h/--help switch on the first parse and records how each flag was
// given. One tree serves one parse, on one thread.
class Command {
 public:
  std::string name;
  std::string desc;
  std::string man_page;  // relative to the CLI's man_path; empty for none
  std::function<void()> run;
  bool hidden = false;
  bool is_manual_cmd = false;
  std::vector<CommandPtr> commands;
  std::vector<FlagPtr> flags;

  // Set by -h/--help; read after the argument pass.
  bool help() const { return help_; }
  bool initialized() const { return initialized_; }

  // The usage title ("prog sub [<command>] [<args>]\n\n") and the usage text
  // (command list and flag sections).
  std::string UsageTitle(const Context& ctx) const;
  std::string Usage() const;
  bool HasRequiredFlags() const;
  bool HasOptionalFlags() const;

  // Parses `args` (this command's name already taken). Messages go to the CLI's
  // writer; the only error returned is a fault in the command description.
  Error Parse(Context& ctx, const std::vector<std::string>& args);

 private:
  Error Initialize();
  Error ParseCommands(Context& ctx, const std::vector<std::string>& args);
  void ParseFlags(Context& ctx, const std::vector<std::string>& args);
  Flag* FindFlagByName(const std::string& arg, bool* deprecated) const;
  void ShowManual(const Context& ctx) const;
  void WriteUsage(const Context& ctx, const std::string& before) const;

  bool help_ = false;
  bool initialized_ = false;
};

// The description of a program and the entry to parsing.
struct CLI {
  std::string name;
  std::string desc;
  std::string man_path;  // directory of the help pages
  std::string man_page;  // the root command's page
  std::function<void()> run;
  std::vector<CommandPtr> commands;
  std::vector<FlagPtr> flags;
  std::ostream* writer = &std::cout;
  // Empty: nvflag::man::ShowManual (xdg-open).
  ManualOpener open_manual;

  // Parses the process arguments (program name first). Every message, usage
  // text or help-page error is written to `writer`; a command's run operation is
  // called when its arguments were parsed without error. A flag's environment
  // value that the command line does not replace is validated (and normalised)
  // like a command-line value, once the command line is read. Never ends the process.
  // Returns an error only for a fault in the command description (two flags of a
  // command with one name: "Found multiple flags defined for `<name>`").
  Error Parse(const std::vector<std::string>& args) const;
};

}  // namespace nvflag
