/*
 * Builds flags from an option set and renders their lines in the usage text. The constructor fills
 * in the default option handler, and the makers bind a target variable through a Value factory;
 * only BoolFlag marks its flag as a switch. UsageString combines FlagsHelpString and
 * SplitDescription into one block per flag. The names are padded to a fixed column and the
 * description is wrapped at 50 characters, with continuation lines indented to column 30. Validate
 * hands the value to the optional validator.
 */
#include "nvflag/flag.h"

namespace nvflag {
namespace {

// The names text follows a two-space lead, so padding it to 28 makes the first description line
// start at column 30, the same column as kDescIndent.
constexpr size_t kNamesColumn = 28;
constexpr size_t kDescIndent = 30;
constexpr size_t kDescWidth = 50;
constexpr size_t kLongNameOwnLine = 25;

}  // namespace

Flag::Flag(FlagOptions options, std::unique_ptr<Value> value, bool is_switch)
    : options_(std::move(options)), value_(std::move(value)), is_switch_(is_switch) {
  // Filling the default here means handler() never returns an empty function, so callers can
  // invoke it without a check.
  if (!options_.handler) options_.handler = DefaultOptionHandler;
}

Error Flag::Validate() {
  // Without a validator, any value that was set is accepted.
  if (!options_.validator) return Error();
  return options_.validator(*value_);
}

std::vector<std::string> Flag::SplitDescription() const {
  std::vector<std::string> lines;
  std::string rest = options_.desc;
  while (rest.size() > kDescWidth) {
    // Searching backwards from index 50 finds a space at index 50 or less, so a cut line holds at
    // most 50 characters. A 60-character text with spaces at 45 and 52 gives a 45-character line
    // and a 14-character rest.
    size_t blank = rest.rfind(' ', kDescWidth);
    // If no space falls within the first 51 characters, the rest stays as one line even when it is
    // longer than 50.
    if (blank == std::string::npos) break;  // nothing to wrap at: keep it whole
    lines.push_back(rest.substr(0, blank));
    rest = rest.substr(blank + 1);
  }
  // At least one line is always pushed, even for an empty description, so UsageString can read
  // lines[0].
  lines.push_back(rest);
  return lines;
}

std::string Flag::FlagsHelpString() const {
  const auto& s = options_.short_name;
  const auto& l = options_.long_name;
  if (!s.empty() && !l.empty()) return "-" + s + ",--" + l;
  // The three spaces make "   --" as wide as "-s,--", so long names line up whether or not a short
  // name exists.
  if (!l.empty()) return "   --" + l;
  if (!s.empty()) return "-" + s;
  return std::string();
}

std::string Flag::DeprecatedFlagsString() const {
  std::string out;
  for (const auto& name : options_.deprecated) {
    if (!out.empty()) out += ',';
    // One-character names are written as short options and longer ones as long options;
    // {"x","old"} gives "-x,--old".
    out += (name.size() == 1 ? "-" : "--") + name;
  }
  return out;
}

std::string Flag::UsageString() const {
  if (options_.hidden) return std::string();
  const std::vector<std::string> lines = SplitDescription();
  const std::string names = FlagsHelpString();
  const std::string indent(kDescIndent, ' ');
  std::string out = "  " + names;
  size_t first = 0;
  // A long name over 25 characters puts the names on their own line, and every description line,
  // the first included, goes below at the indent.
  if (options_.long_name.size() > kLongNameOwnLine) {
    out += "\n";
  } else {
    // Names 28 characters or longer get no padding, and the description follows them directly.
    if (names.size() < kNamesColumn) out.append(kNamesColumn - names.size(), ' ');
    out += lines[0] + "\n";
    first = 1;
  }
  for (size_t i = first; i < lines.size(); ++i) out += indent + lines[i] + "\n";
  return out;
}

FlagPtr StringFlag(std::string* target, std::string def, FlagOptions options) {
  return std::make_shared<Flag>(std::move(options), NewStringValue(target, std::move(def)), false);
}
FlagPtr IntFlag(int64_t* target, int64_t def, FlagOptions options) {
  return std::make_shared<Flag>(std::move(options), NewIntValue(target, def), false);
}
FlagPtr Uint64Flag(uint64_t* target, uint64_t def, FlagOptions options) {
  return std::make_shared<Flag>(std::move(options), NewUint64Value(target, def), false);
}
FlagPtr RuneFlag(int32_t* target, int32_t def, FlagOptions options) {
  return std::make_shared<Flag>(std::move(options), NewRuneValue(target, def), false);
}
FlagPtr BoolFlag(bool* target, bool def, FlagOptions options) {
  // Only this maker passes true for is_switch.
  return std::make_shared<Flag>(std::move(options), NewBoolValue(target, def), true);
}

}  // namespace nvflag
