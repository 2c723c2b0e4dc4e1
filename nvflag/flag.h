#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nvflag/handlers.h"
#include "nvflag/value.h"

namespace nvflag {

// The description of one flag. An empty `handler` means DefaultOptionHandler.
struct FlagOptions {
  std::string short_name;
  std::string long_name;
  std::string env;  // environment variable that supplies a value; empty for none
  std::vector<std::string> deprecated;
  std::string desc;
  OptionHandler handler;
  ValidatorFn validator;
  bool required = false;
  bool hidden = false;

  // Chained setters: FlagOptions().Short("c").Long("cluster").Required().
  FlagOptions& Short(std::string v) {
    short_name = std::move(v);
    return *this;
  }
  FlagOptions& Long(std::string v) {
    long_name = std::move(v);
    return *this;
  }
  FlagOptions& Env(std::string v) {
    env = std::move(v);
    return *this;
  }
  FlagOptions& Deprecated(std::vector<std::string> v) {
    deprecated = std::move(v);
    return *this;
  }
  FlagOptions& Desc(std::string v) {
    desc = std::move(v);
    return *this;
  }
  FlagOptions& Handler(OptionHandler v) {
    handler = std::move(v);
    return *this;
  }
  FlagOptions& Validator(ValidatorFn v) {
    validator = std::move(v);
    return *this;
  }
  FlagOptions& Required(bool v = true) {
    required = v;
    return *this;
  }
  FlagOptions& Hidden(bool v = true) {
    hidden = v;
    return *this;
  }
};

// One flag of a command: its names, where its value goes, and how it was given
// during the one parse it serves (the marks are never cleared). Owned by the
// program through shared_ptr; used on the parsing thread only.
class Flag {
 public:
  Flag(FlagOptions options, std::unique_ptr<Value> value, bool is_switch);

  const std::string& short_name() const { return options_.short_name; }
  const std::string& long_name() const { return options_.long_name; }
  const std::string& env() const { return options_.env; }
  const std::vector<std::string>& deprecated() const { return options_.deprecated; }
  const std::string& desc() const { return options_.desc; }
  const OptionHandler& handler() const { return options_.handler; }
  bool required() const { return options_.required; }
  bool hidden() const { return options_.hidden; }
  bool is_switch() const { return is_switch_; }
  Value& value() { return *value_; }

  // Runs the validator, if any.
  Error Validate();

  // Usage pieces: the flag's lines (empty when hidden), the names column text,
  // the deprecated names ("-x,--old") and the wrapped description.
  std::string UsageString() const;
  std::string FlagsHelpString() const;
  std::string DeprecatedFlagsString() const;
  std::vector<std::string> SplitDescription() const;

  bool found_long = false;
  bool found_short = false;
  bool found_env = false;
  bool found_depr = false;

  bool FoundOnCommandLine() const { return found_long || found_short || found_depr; }
  bool Found() const { return FoundOnCommandLine() || found_env; }

 private:
  FlagOptions options_;
  std::unique_ptr<Value> value_;
  bool is_switch_;
};

using FlagPtr = std::shared_ptr<Flag>;

// Flag makers; each binds the variable and stores `def` into it at once.
FlagPtr StringFlag(std::string* target, std::string def, FlagOptions options);
FlagPtr IntFlag(int64_t* target, int64_t def, FlagOptions options);
FlagPtr Uint64Flag(uint64_t* target, uint64_t def, FlagOptions options);
FlagPtr RuneFlag(int32_t* target, int32_t def, FlagOptions options);
// A switch: takes no value, set with "true" when given.
FlagPtr BoolFlag(bool* target, bool def, FlagOptions options);

}  // namespace nvflag
