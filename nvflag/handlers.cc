/*
 * Supplies option handlers that decide whether the argument after an option is its value. The
 * default handler refuses a missing or dash-led argument. The password handler instead prompts and
 * reads from a supplied reader, leaving that argument to the parser. PasswordOptionHandler wires
 * the factory to standard output and the console reader.
 */
#include "nvflag/handlers.h"

#include <iostream>

#include "nvflag/pwd/pwd.h"

namespace nvflag {
namespace {
// A dash-led argument is taken to be the next option, so values beginning with '-' cannot be given
// this way.
bool MissingValue(const std::string& next) { return next.empty() || next[0] == '-'; }
}  // namespace

OptionResult DefaultOptionHandler(const std::string& opt, const std::string& next) {
  if (MissingValue(next)) {
    // consumed is false, so the parser does not skip the following argument.
    return {next, false, backup::utils::NewError("Expected argument for option: " + opt)};
  }
  return {next, true, Error()};
}

OptionHandler MakePasswordOptionHandler(std::ostream* out,
                                        std::function<PromptedPassword()> read_password) {
  return
      [out, read_password = std::move(read_password)](const std::string&, const std::string& next) {
        if (!MissingValue(next)) return OptionResult{next, true, Error()};
        *out << "Password: " << std::flush;
        PromptedPassword p = read_password();
        // The argument after the option was not used, so consumed is false; the reader's error is
        // passed through unchanged.
        return OptionResult{std::move(p.bytes), false, std::move(p.error)};
      };
}

OptionResult PasswordOptionHandler(const std::string& opt, const std::string& next) {
  // As a function-local static, the handler is built on the first call and reused afterwards.
  static const OptionHandler handler = MakePasswordOptionHandler(&std::cout, [] {
    pwd::Passwd p = pwd::GetPasswd();
    return PromptedPassword{std::move(p.bytes), std::move(p.error)};
  });
  return handler(opt, next);
}

}  // namespace nvflag
