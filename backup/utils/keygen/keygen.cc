/*
 * Parses a key expression once into an ordered list of parts, then makes each document's key by
 * letting every part append to one string. ExpressionParser walks the text in a single pass. A
 * leading '%' opens a field, a leading '#' opens a generator, and anything else is literal text.
 * Each part's method sets next_, so Parse knows where the following part begins. Doubled "%%" and
 * "##" are escapes inside literals, field names and generator text. KeyGenerator::Next then
 * refuses a finished key that is empty or too long.
 */
#include "backup/utils/keygen/keygen.h"

#include <fmt/format.h>
#include <charconv>

namespace backup::utils::keygen {
namespace {

constexpr std::string_view kMonoIncr = "#MONO_INCR";

// Every "##" becomes "#", then every "%%" becomes "%".
std::string Unescape(std::string_view raw) {
  // Pairs are taken left to right, so "###" keeps two '#': one from the pair and the lone last
  // one.
  std::string hashes;
  hashes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    hashes.push_back(raw[i]);
    if (raw[i] == '#' && i + 1 < raw.size() && raw[i + 1] == '#') ++i;
  }
  std::string out;
  out.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    out.push_back(hashes[i]);
    if (hashes[i] == '%' && i + 1 < hashes.size() && hashes[i + 1] == '%') ++i;
  }
  return out;
}

Error ExprError(size_t index, std::string reason) {
  return MakeError<KeyGenExpressionError>(static_cast<int64_t>(index), std::move(reason));
}

// Empty text counts as no digits, so "#MONO_INCR[]#" is refused, and a sign or space never reaches
// from_chars.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The parser of one expression; `next` is where the following part starts.
class ExpressionParser {
 public:
  explicit ExpressionParser(std::string_view expr) : e_(expr), n_(expr.size()) {}

  Result<std::vector<std::unique_ptr<Part>>> Parse() {
    std::vector<std::unique_ptr<Part>> parts;
    size_t i = 0;
    while (i < n_) {
      Result<std::unique_ptr<Part>> part = e_[i] == '%'   ? Field(i)
                                           : e_[i] == '#' ? Generator(i)
                                                          : Literal(i);
      if (!part.ok()) return part.error();
      parts.push_back(std::move(part).value());
      i = next_;
    }
    return parts;
  }

 private:
  bool PairAt(size_t j, char c) const { return j + 1 < n_ && e_[j + 1] == c; }

  Result<std::unique_ptr<Part>> Literal(size_t i) {
    size_t j = i + 1;
    while (j < n_) {
      char c = e_[j];
      if (c == '%' || c == '#') {
        // A '%' or '#' as the last character can neither be escaped nor open a part, so it fails
        // at offset n_; for example, "abc#" fails at 4.
        if (j + 1 == n_) {
          return ExprError(j + 1, c == '%' ? "start of field at end of expression"
                                           : "start of generator at end of expression");
        }
        // A single '%' or '#' ends the literal before it, leaving Parse to open a field or
        // generator there.
        if (!PairAt(j, c)) break;
        j += 2;
        continue;
      }
      ++j;
    }
    next_ = j;
    return std::unique_ptr<Part>(std::make_unique<TextPart>(Unescape(e_.substr(i, j - i))));
  }

  Result<std::unique_ptr<Part>> Field(size_t i) {
    size_t j = i + 1;
    for (;;) {
      if (j >= n_) return ExprError(n_, "unclosed field at end of expression");
      char c = e_[j];
      if (c == '%') {
        if (!PairAt(j, '%')) break;
        j += 2;
      } else if (c == '#') {
        if (!PairAt(j, '#')) return ExprError(j, "attempting to start a generator inside a field");
        j += 2;
      } else {
        ++j;
      }
    }
    next_ = j + 1;
    // The name excludes both '%'. At the start of a part, "%%" is therefore a field with an empty
    // name, not an escaped percent.
    return std::unique_ptr<Part>(
        std::make_unique<FieldPart>(Unescape(e_.substr(i + 1, j - i - 1))));
  }

  Result<std::unique_ptr<Part>> Generator(size_t i) {
    size_t j = i + 1;
    for (;;) {
      if (j >= n_) return ExprError(n_, "unclosed generator at end of expression");
      char c = e_[j];
      if (c == '#') {
        if (!PairAt(j, '#')) break;
        j += 2;
      } else if (c == '%') {
        if (!PairAt(j, '%')) return ExprError(j, "attempting to start a field inside a generator");
        j += 2;
      } else {
        ++j;
      }
    }
    next_ = j + 1;
    // The text keeps both enclosing '#' after unescaping, so "#MONO_INCR##UUID#" becomes
    // "#MONO_INCR#UUID#" and is refused as one invalid generator.
    std::string text = Unescape(e_.substr(i, j - i + 1));
    if (text == "#UUID#") return std::unique_ptr<Part>(std::make_unique<UuidPart>());
    if (text.starts_with(kMonoIncr) && text.back() == '#') {
      std::string_view rest = std::string_view(text).substr(kMonoIncr.size());
      rest.remove_suffix(1);
      if (rest.empty()) return std::unique_ptr<Part>(std::make_unique<MonoIncrPart>(0));
      if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']' &&
          AllDigits(rest.substr(1, rest.size() - 2))) {
        std::string_view digits = rest.substr(1, rest.size() - 2);
        // The stored value is one below the first key because MonoIncrPart adds 1 after each
        // fetch_add. "[100]" stores 99 and yields 100, and "[18446744073709551615]" stores one
        // less, so its first key is reached without wrapping.
        uint64_t start = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), start);
        if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
          // Offset i + 11 is the first digit, just past "#MONO_INCR["; since AllDigits passed,
          // only a value above the uint64_t range gets here.
          return ExprError(i + kMonoIncr.size() + 1,
                           fmt::format("unable to parse MONO_INCR start point {}", digits));
        }
        // The first key gets `start` (1 when it is 0).
        return std::unique_ptr<Part>(std::make_unique<MonoIncrPart>(start == 0 ? 0 : start - 1));
      }
    }
    return ExprError(i + 1, "invalid generator");
  }

  std::string_view e_;
  size_t n_;
  size_t next_ = 0;
};

}  // namespace

Error CheckKeyLength(std::string_view key) {
  if (key.size() <= kMaxKeyLength) return Error();
  return MakeError<KeyGenError>(
      fmt::format("Generated key is {} bytes long, longer than the {} bytes a key may have",
                  key.size(), kMaxKeyLength));
}

Result<std::string> KeyGenerator::Next(const nvjson::Object& doc) const {
  std::string key;
  for (const auto& part : parts_) {
    // Parts append in order into one string; the first failing part ends the call and its partial
    // key is dropped.
    if (Error err = part->Next(doc, &key)) return err;
  }
  if (key.empty()) return MakeError<KeyGenError>("Generated key is empty string");
  if (Error err = CheckKeyLength(key)) return err;
  return key;
}

Result<std::shared_ptr<KeyGenerator>> CreateKeyGenerator(std::string_view keyExpr) {
  // Parse accepts empty input and would return a generator with no parts, whose every key would
  // fail as empty; this check gives the case its own error.
  if (keyExpr.empty()) return MakeError<KeyGenEmptyExprError>();
  auto parts = ExpressionParser(keyExpr).Parse();
  if (!parts.ok()) return parts.error();
  return std::make_shared<KeyGenerator>(std::move(parts).value());
}

}  // namespace backup::utils::keygen
