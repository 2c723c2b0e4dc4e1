/*
 * Parses process arguments against a tree of commands and flags. CLI::Parse wraps its own
 * description in a fresh root Command and passes on the arguments that follow the program name.
 * Each Command initialises once, adding a help switch and checking for flag-name clashes. It then
 * opens its manual page, prints usage, descends into the subcommand named by the first argument,
 * or parses flags and calls its run operation. Every message goes to the CLI's writer. Context
 * carries the CLI and the path of command names used in usage titles.
 */
#include "nvflag/cli.h"

#include <algorithm>
#include <cstdlib>

#include "nvflag/man/man.h"

namespace nvflag {
namespace {

// rfind from position 0 can only match at the start, so this is a prefix test.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

Error CLI::Parse(const std::vector<std::string>& args) const {
  // The root is rebuilt on each call, so its help switch goes onto a fresh copy of the flag list
  // and never grows cli.flags. Subcommands and flags are shared pointers, so the objects
  // themselves, with their initialised state and recorded findings, outlive the call.
  Command root;
  root.name = name;
  root.desc = desc;
  root.man_page = man_page;
  root.run = run;
  root.commands = commands;
  root.flags = flags;
  Context ctx;
  ctx.cli = this;
  std::vector<std::string> rest;
  // Drops the program name; an empty list reaches the root as no arguments and prints its usage.
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  Error err = root.Parse(ctx, rest);
  // Flushes on every path, the error path included.
  writer->flush();
  return err;
}

Error Command::Initialize() {
  // Makes a later parse of the same command add no second help switch.
  if (initialized_) return Error();
  initialized_ = true;
  help_ = false;
  // The help switch goes last, and ParseFlags relies on flags.back() being it.
  flags.push_back(BoolFlag(&help_, false,
                           FlagOptions()
                               .Short("h")
                               .Long("help")
                               .Desc("Prints the help message")
                               .Handler(DefaultOptionHandler)));
  // Compares every ordered pair, short names first and then long names, skipping empty names. The
  // first clash is returned. For example, a user flag with short name "h" clashes with the help
  // switch: "Found multiple flags defined for `h`".
  for (size_t i = 0; i < flags.size(); ++i) {
    for (size_t j = 0; j < flags.size(); ++j) {
      if (i == j) continue;
      const Flag& a = *flags[i];
      const Flag& b = *flags[j];
      std::string dup;
      if (!a.short_name().empty() && a.short_name() == b.short_name()) {
        dup = a.short_name();
      } else if (!a.long_name().empty() && a.long_name() == b.long_name()) {
        dup = a.long_name();
      } else {
        continue;
      }
      return backup::utils::NewError("Found multiple flags defined for `" + dup + "`");
    }
  }
  return Error();
}

Error Command::Parse(Context& ctx, const std::vector<std::string>& args) {
  if (Error err = Initialize()) return err;
  // Opens this command's page, empty for a command without one, and ignores all its arguments,
  // before its name joins the title path.
  if (is_manual_cmd) {
    ShowManual(ctx);
    return Error();
  }
  // Pushed before any usage is written, so the title includes this command.
  ctx.prev_cmds.push_back(name);
  if (args.empty()) {
    WriteUsage(ctx, "");
    return Error();
  }
  // A leading dash means the arguments are this command's flags; anything else must name a
  // subcommand. Flag problems are only written, never returned.
  if (StartsWith(args[0], "-")) {
    ParseFlags(ctx, args);
    return Error();
  }
  return ParseCommands(ctx, args);
}

Error Command::ParseCommands(Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    WriteUsage(ctx, "");
    return Error();
  }
  // Hidden commands are still matched; hidden affects only the usage listing.
  for (const auto& cmd : commands) {
    if (cmd->name == args[0]) {
      return cmd->Parse(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  // An unknown name prints the current command's usage, not the root's.
  WriteUsage(ctx, "Invalid subcommand `" + args[0] + "`\n\n");
  return Error();
}

void Command::ParseFlags(Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    WriteUsage(ctx, "");
    return;
  }
  std::ostream& out = *ctx.cli->writer;

  // Environment defaults: stored as given, not handled; validated after the
  // command line, which may replace them.
  for (const auto& flag : flags) {
    // Only flags that name a variable look it up, and an empty value counts as unset. The Set
    // error is discarded here because validation after the argument pass decides whether the value
    // stands.
    const char* env = flag->env().empty() ? nullptr : std::getenv(flag->env().c_str());
    if (env && *env) {
      (void)flag->value().Set(env);
      flag->found_env = true;
    }
  }

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare word where a flag is expected, such as "true" after the switch -v, stops parsing.
    if (!StartsWith(arg, "-")) {
      WriteUsage(ctx, "Expected flag: " + arg + "\n\n");
      return;
    }
    bool deprecated = false;
    Flag* flag = FindFlagByName(arg, &deprecated);
    if (!flag) {
      WriteUsage(ctx, "Unknown flag: " + arg + "\n\n");
      return;
    }
    if (deprecated) {
      // The warning is written even when the same argument is refused just below.
      out << "Warning: " << arg << " is deprecated, use -" << flag->short_name() << "/--"
          << flag->long_name() << "\n";
    }
    // A second appearance under any spelling is refused. An environment value does not count, so
    // the command line replaces it silently.
    if (flag->FoundOnCommandLine()) {
      std::string suffix;
      if (flag->found_depr)
        suffix = " by a deprecated flag (" + flag->DeprecatedFlagsString() + ")";
      WriteUsage(ctx, "Argument for -" + flag->short_name() + "/--" + flag->long_name() +
                          " already specified" + suffix + "\n\n");
      return;
    }
    // Records which spelling was used. "--h" counts as long even though h is a short name, and
    // that decides between page and usage for help.
    if (deprecated) {
      flag->found_depr = true;
    } else if (StartsWith(arg, "--")) {
      flag->found_long = true;
    } else {
      flag->found_short = true;
    }

    // Switches never consume the next argument.
    if (flag->is_switch()) {
      (void)flag->value().Set("true");
    } else {
      // The next argument, or "" at the end. The handler returns the value, whether it consumed
      // it, and any refusal, such as a missing value.
      const std::string next = i + 1 < args.size() ? args[i + 1] : std::string();
      OptionResult r = flag->handler()(arg, next);
      if (r.error) {
        WriteUsage(ctx, r.error.Message() + "\n\n");
        return;
      }
      if (Error err = flag->value().Set(r.value)) {
        WriteUsage(ctx, "Unable to process value for flag: " + arg + ". " + err.Message() + "\n\n");
        return;
      }
      // Skips the value the handler consumed.
      if (r.consumed) ++i;
    }

    // Validation runs right after each value, so a bad earlier value stops parsing before a later
    // -h is seen.
    if (Error err = flag->Validate()) {
      WriteUsage(ctx, err.Message() + "\n\n");
      return;
    }
  }

  // Help is checked after the whole pass, so a bad or unknown flag still wins. It comes before the
  // environment and required checks, so help works with required flags missing.
  if (help_) {
    const Flag& help_flag = *flags.back();
    // Any long spelling opens the page when the command has one; otherwise usage is printed.
    if (help_flag.found_long && !man_page.empty()) {
      ShowManual(ctx);
    } else {
      WriteUsage(ctx, "");
    }
    return;
  }

  // A value from the environment is one the user gave as surely as one typed on the
  // command line: the same check, normalisation and refusal (which masks what it must).
  for (const auto& flag : flags) {
    // Skips flags the command line replaced; their command-line value was already validated.
    if (!flag->found_env || flag->FoundOnCommandLine()) continue;
    if (Error err = flag->Validate()) {
      WriteUsage(ctx, err.Message() + "\n\n");
      return;
    }
  }

  // Gathers every missing required flag into one message. A flag without a short name shows as
  // "-/--name".
  std::string missing;
  for (const auto& flag : flags) {
    if (flag->required() && !flag->Found()) {
      missing += "Flag required, but not specified: -" + flag->short_name() + "/--" +
                 flag->long_name() + "\n";
    }
  }
  if (!missing.empty()) {
    WriteUsage(ctx, missing + "\n");
    return;
  }
  // Flushes so that warnings appear before anything run writes.
  out.flush();
  if (run) run();
}

// Strips two, one or no dashes, so the dash count need not match the name kind. "-" and "--" leave
// nothing and find no flag. Flags are tried in order, each by short, long and then deprecated
// names, and the first match wins.
Flag* Command::FindFlagByName(const std::string& arg, bool* deprecated) const {
  *deprecated = false;
  std::string name;
  if (StartsWith(arg, "--")) {
    name = arg.substr(2);
  } else if (StartsWith(arg, "-")) {
    name = arg.substr(1);
  } else {
    name = arg;
  }
  if (name.empty()) return nullptr;
  for (const auto& flag : flags) {
    if (name == flag->short_name() || name == flag->long_name()) return flag.get();
    const auto& depr = flag->deprecated();
    if (std::find(depr.begin(), depr.end(), name) != depr.end()) {
      *deprecated = true;
      return flag.get();
    }
  }
  return nullptr;
}

void Command::ShowManual(const Context& ctx) const {
  const CLI& cli = *ctx.cli;
  // Flushes first so earlier output precedes the viewer. A failure is written with a line feed.
  cli.writer->flush();
  Error err = cli.open_manual ? cli.open_manual(cli.man_path, man_page)
                              : man::ShowManual(cli.man_path, man_page);
  if (err) *cli.writer << err.Message() << "\n";
}

void Command::WriteUsage(const Context& ctx, const std::string& before) const {
  *ctx.cli->writer << before + UsageTitle(ctx) + Usage();
}

std::string Command::UsageTitle(const Context& ctx) const {
  std::string title;
  // Joins the command path with spaces, for example "prog sub".
  for (size_t i = 0; i < ctx.prev_cmds.size(); ++i) {
    if (i) title += ' ';
    title += ctx.prev_cmds[i];
  }
  if (!commands.empty()) title += " [<command>]";
  // After Initialize every command has at least the help switch, so every parsed command shows "
  // [<args>]".
  if (!flags.empty()) title += " [<args>]";
  return title + "\n\n";
}

bool Command::HasRequiredFlags() const {
  return std::any_of(flags.begin(), flags.end(), [](const FlagPtr& f) { return f->required(); });
}

bool Command::HasOptionalFlags() const {
  return std::any_of(flags.begin(), flags.end(), [](const FlagPtr& f) { return !f->required(); });
}

std::string Command::Usage() const {
  std::string out;
  if (!commands.empty()) {
    size_t width = 0;
    // The width counts hidden names too. For the test root it is 6 ("secret"), so "sub" is padded
    // by 3 spaces plus the 3-space gap.
    for (const auto& cmd : commands) width = std::max(width, cmd->name.size());
    for (const auto& cmd : commands) {
      if (cmd->hidden) continue;
      out +=
          "  " + cmd->name + std::string(width - cmd->name.size(), ' ') + "   " + cmd->desc + "\n";
    }
    out += "\n";
  }
  // Required flags come before optional ones, each in definition order, so the help switch ends
  // the optional list.
  if (HasRequiredFlags()) {
    out += "Required Flags:\n\n";
    for (const auto& f : flags) {
      if (f->required()) out += f->UsageString();
    }
    out += "\n";
  }
  if (HasOptionalFlags()) {
    out += "Optional Flags:\n\n";
    for (const auto& f : flags) {
      if (!f->required()) out += f->UsageString();
    }
    out += "\n";
  }
  return out;
}

}  // namespace nvflag
