#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "backup/utils/error.h"
#include "nvflag/value.h"

namespace nvflag {

// What an option handler took from the argument list: the value text, whether
// it consumed the next argument, and an error.
struct OptionResult {
  std::string value;
  bool consumed = false;
  Error error;
};

// Takes an option's value: `opt` is the option as typed, `next` the argument
// after it (empty when there is none).
using OptionHandler = std::function<OptionResult(const std::string& opt, const std::string& next)>;

// Checks a flag's value after it was set; may rewrite it through Value::Set.
using ValidatorFn = std::function<Error(Value& value)>;

// Takes the next argument as the value; an empty or dash-led one is refused
// with "Expected argument for option: <opt>".
OptionResult DefaultOptionHandler(const std::string& opt, const std::string& next);

// As DefaultOptionHandler, but an empty or dash-led next argument makes it print
// "Password: " to standard output and read the password from the console
// (nvflag::pwd); the next argument is then left for the parser.
OptionResult PasswordOptionHandler(const std::string& opt, const std::string& next);

// The password handler with its prompt output and reader supplied.
struct PromptedPassword {
  std::string bytes;
  Error error;
};
OptionHandler MakePasswordOptionHandler(std::ostream* out,
                                        std::function<PromptedPassword()> read_password);

}  // namespace nvflag
