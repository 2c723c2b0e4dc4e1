/*
 * Turns JSON text into a Value: internal::ScanWhole drives a Builder's callbacks, each finished
 * value lands on one flat values stack and each object name on a keys stack, and at a container's
 * close its children are moved off into one Array or Object, so nesting costs stack entries, not
 * recursion. A callback returning false stops the scan. ParseObject narrows the result to an
 * object, taking null as an empty one.
 */
#include "nvjson/parser.h"

#include <unordered_map>

#include "nvjson/number.h"
#include "nvjson/scan_engine.h"
#include "nvjson/scan_text.h"
#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"

namespace nvjson {
namespace {}  // namespace

// Builds values from the scanner's events with one flat stack of finished values and
// one of pending member names, both reused from parse to parse.
struct Parser::Builder {
  // Where a container's children begin on the values and keys stacks; every entry at or above
  // these indexes belongs to it when it closes.
  struct Frame {
    bool object;
    size_t values_base;
    size_t keys_base;
  };

  std::vector<Value> values;
  std::vector<std::string> keys;
  std::vector<Frame> frames;
  std::string bad_number;  // the literal that did not fit a double
  // Name-to-index map for objects over 16 members; its views point into names already in the
  // Object, which stay put because the member vector was reserved for all n up front.
  std::unordered_map<std::string_view, size_t> seen;

  // Clears without freeing, so capacity carries from parse to parse; seen is emptied by EndObject
  // itself.
  void Reset() {
    values.clear();
    keys.clear();
    frames.clear();
    bad_number.clear();
  }

  // With no scanner flags the bytes are copied verbatim; any flag sends them through
  // AppendUnquoted to be decoded.
  static void Text(std::string* out, const char* b, const char* e, unsigned flags) {
    if (flags == 0) {
      out->assign(b, static_cast<size_t>(e - b));
    } else {
      out->clear();
      AppendUnquoted(out, b, e);
    }
  }

  bool BeginObject() {
    frames.push_back(Frame{true, values.size(), keys.size()});
    return true;
  }
  bool BeginArray() {
    frames.push_back(Frame{false, values.size(), keys.size()});
    return true;
  }
  bool EndArray() {
    Frame f = frames.back();
    frames.pop_back();
    Array a;
    a.reserve(values.size() - f.values_base);
    // Example: values [x, 1, 2] with values_base 1 becomes [x, [1, 2]]: the tail is moved into the
    // array and the stack cut back.
    for (size_t i = f.values_base; i < values.size(); ++i) a.push_back(std::move(values[i]));
    values.resize(f.values_base);
    values.emplace_back(std::move(a));
    return true;
  }
  bool EndObject() {
    Frame f = frames.back();
    frames.pop_back();
    size_t n = values.size() - f.values_base;
    Object o;
    std::vector<Member>& m = o.members();
    m.reserve(n);
    // Keys and values pair by index from their bases; a repeated name overwrites the value of its
    // first occurrence, so the member keeps its first position but its last value.
    if (n <= 16) {
      for (size_t i = 0; i < n; ++i) {
        std::string& k = keys[f.keys_base + i];
        Value& v = values[f.values_base + i];
        bool replaced = false;
        for (Member& existing : m) {
          if (existing.name == k) {
            existing.value = std::move(v);
            replaced = true;
            break;
          }
        }
        if (!replaced) m.push_back(Member{std::move(k), std::move(v)});
      }
    } else {
      seen.clear();
      for (size_t i = 0; i < n; ++i) {
        std::string& k = keys[f.keys_base + i];
        auto it = seen.find(k);
        if (it != seen.end()) {
          m[it->second].value = std::move(values[f.values_base + i]);
        } else {
          m.push_back(Member{std::move(k), std::move(values[f.values_base + i])});
          seen.emplace(m.back().name, m.size() - 1);
        }
      }
      seen.clear();
    }
    values.resize(f.values_base);
    keys.resize(f.keys_base);
    values.emplace_back(std::move(o));
    return true;
  }
  bool Key(const char* b, const char* e, unsigned flags) {
    keys.emplace_back();
    Text(&keys.back(), b, e, flags);
    return true;
  }
  bool String(const char* b, const char* e, unsigned flags) {
    std::string s;
    Text(&s, b, e, flags);
    values.emplace_back(std::move(s));
    return true;
  }
  // ParseJsonNumber fails on literals beyond the double range such as 1e400; the literal is saved
  // for the message and false halts the scan.
  bool Number(const char* b, const char* e, bool) {
    nvjson::Number n;
    std::string_view literal(b, static_cast<size_t>(e - b));
    if (!ParseJsonNumber(literal, &n.value)) {
      bad_number.assign(literal);
      return false;
    }
    n.text.assign(literal);
    values.emplace_back(std::move(n));
    return true;
  }
  bool Literal(char c) {
    if (c == 'n') {
      values.emplace_back();
    } else {
      values.emplace_back(c == 't');
    }
    return true;
  }
};

Parser::Parser() : builder_(new Builder) {}
Parser::~Parser() { delete builder_; }

Error Parser::Parse(std::string_view text, Value* out) {
  Builder& b = *builder_;
  b.Reset();
  internal::ScanError error;
  if (internal::ScanWhole(text, b, &error)) {
    *out = std::move(b.values.back());
    b.Reset();
    return Error();
  }
  // The handler refuses only a number that does not fit.
  Error refusal = backup::utils::MakeError<TypeError>("number " + b.bad_number, "float64", "");
  b.Reset();
  return internal::ScanFailure(text, error, std::move(refusal));
}

namespace {

// thread_local gives each thread its own Parser, so its buffers are reused without sharing.
Parser& ThreadParser() {
  thread_local Parser parser;
  return parser;
}

}  // namespace

Error Parse(std::string_view text, Value* out) { return ThreadParser().Parse(text, out); }

Result<Value> Parse(std::string_view text) {
  Value v;
  Error e = Parse(text, &v);
  if (e) return e;
  return v;
}

Error ParseObject(std::string_view text, Object* out, bool* is_null) {
  Value v;
  if (Error e = ThreadParser().Parse(text, &v)) return e;
  // On a parse error neither is_null nor out is touched; for a wrong kind is_null is set to false
  // before the TypeError returns.
  if (is_null) *is_null = v.is_null();
  if (v.is_null()) {
    *out = Object();
    return Error();
  }
  if (!v.is_object()) {
    return backup::utils::MakeError<TypeError>(Value::KindName(v.kind()), "object", "");
  }
  *out = std::move(v.as_object());
  return Error();
}

}  // namespace nvjson
