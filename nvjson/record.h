#pragma once

// Strict record decoding and encoding driven by a table of members declared once per
// record type:
//
//   struct Node { std::string host; uint16_t port = 0; nvjson::RawValue extra; };
//   const nvjson::Fields<Node>& JsonFields(const Node*) {   // found by ADL
//     static const nvjson::Fields<Node> fields{
//         nvjson::Field("hostname", &Node::host),
//         nvjson::Field("port", &Node::port),
//         nvjson::Field("extra", &Node::extra, nvjson::kOmitEmpty)};
//     return fields;
//   }
//   Node node;
//   Error e = nvjson::DecodeRecord(text, &node);
//
// Decoding follows the platform reader: the whole text is checked first (a
// SyntaxError wins); member names match exactly, else without regard to case
// (ASCII letters, plus the Kelvin sign as k and the long s as s); members the table
// does not name are skipped; null leaves a member unchanged, except that it empties
// lists, maps, optional/pointer members and Values and gives a RawValue the text
// "null"; a value of the wrong kind is refused with a TypeError naming the member
// ("json: cannot unmarshal string into field quota.rawRAM of type int64"), while the
// other members are still decoded; the first such error is returned. Integers must be
// integer literals that fit the member's type. Repeated names: the last one wins.
// Encoding writes the table's members in table order (kOmitEmpty leaves out false, 0,
// empty texts, lists, maps, absent optionals and RawValues), maps with sorted keys,
// strings and numbers as the Value encoder writes them, and RawValues compacted with
// "<", ">", "&" escaped.
//
// Supported member types: bool, every integer type, float, double, std::string,
// RawValue, Value, Object, std::optional<T>, std::unique_ptr<T>, std::shared_ptr<T>,
// std::vector<T>, std::map<std::string, T>, and records that have JsonFields.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backup/utils/error.h"
#include "nvjson/encoder.h"
#include "nvjson/number.h"
#include "nvjson/parser.h"
#include "nvjson/reader.h"
#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"
#include "nvjson/value.h"

namespace nvjson {

using backup::utils::Error;

// A member kept as its exact JSON text (empty: the member was absent).
struct RawValue {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawValue& a, const RawValue& b) { return a.text == b.text; }
};

enum FieldFlags : unsigned {
  kOmitEmpty = 1,  // encoding leaves the member out when it is empty or zero
  kQuoted = 2,     // the number or boolean travels inside a JSON string ("12")
};

// State of one decoding: the member path (for messages) and the first error.
class DecodeState {
 public:
  void Fail(std::string value, std::string type);
  void FailQuoted(const std::string& detail, std::string type);
  // A generic value whose number does not fit a double (the parser's TypeError).
  void FailNumber(const Error& parse_error);
  void Push(std::string_view name) { path_.push_back(name); }
  void Pop() { path_.pop_back(); }
  Error TakeError() { return std::move(error_); }

 private:
  std::vector<std::string_view> path_;
  Error error_;
};

// Folds a member name for the case-insensitive match.
std::string FoldName(std::string_view name);

template <class T>
struct Codec;

template <class R>
struct FieldDesc {
  std::string name;
  std::string folded;
  unsigned flags = 0;
  std::function<void(Reader&, R*, DecodeState&)> decode;
  std::function<Error(std::string*, const R&)> encode;
  std::function<bool(const R&)> is_empty;
};

// The member table of record type R.
template <class R>
class Fields {
 public:
  Fields(std::initializer_list<FieldDesc<R>> fields) : fields_(fields) {}
  const std::vector<FieldDesc<R>>& fields() const { return fields_; }

  // The member for `name`: exact match first, then the folded one.
  const FieldDesc<R>* Lookup(std::string_view name) const {
    for (const auto& f : fields_) {
      if (f.name == name) return &f;
    }
    std::string folded = FoldName(name);
    for (const auto& f : fields_) {
      if (f.folded == folded) return &f;
    }
    return nullptr;
  }

 private:
  std::vector<FieldDesc<R>> fields_;
};

template <class T>
concept JsonRecord = requires(const T* t) {
  {JsonFields(t)};
};

template <class R, class T>
FieldDesc<R> Field(std::string_view name, T R::*member, unsigned flags = 0) {
  FieldDesc<R> f;
  f.name = std::string(name);
  f.folded = FoldName(name);
  f.flags = flags;
  std::string label(name);
  f.decode = [member, flags, label](Reader& r, R* rec, DecodeState& st) {
    st.Push(label);
    if (flags & kQuoted) {
      Codec<T>::DecodeQuoted(r, &(rec->*member), st);
    } else {
      Codec<T>::Decode(r, &(rec->*member), st);
    }
    st.Pop();
  };
  f.encode = [member, flags](std::string* out, const R& rec) -> Error {
    if (flags & kQuoted) {
      std::string inner;
      if (Error e = Codec<T>::Encode(&inner, rec.*member)) return e;
      AppendQuoted(out, inner);
      return Error();
    }
    return Codec<T>::Encode(out, rec.*member);
  };
  f.is_empty = [member](const R& rec) { return Codec<T>::IsEmpty(rec.*member); };
  return f;
}

// Decodes `text` into `out` (members not in the text keep their values).
template <class T>
Error DecodeRecord(std::string_view text, T* out) {
  if (Error e = Validate(text)) return e;
  Reader reader(text);
  DecodeState state;
  Codec<T>::Decode(reader, out, state);
  return state.TakeError();
}

// Appends the JSON of `value`.
template <class T>
Error EncodeRecord(const T& value, std::string* out) {
  size_t start = out->size();
  Error e = Codec<T>::Encode(out, value);
  if (e) out->resize(start);
  return e;
}

template <class T>
Result<std::string> EncodeRecord(const T& value) {
  std::string out;
  if (Error e = EncodeRecord(value, &out)) return e;
  return out;
}

// ---- codecs -------------------------------------------------------------------------

namespace internal {

// The unquoted content of a ",string" member, checked to be one literal; decodes it with
// `decode` or records the platform's complaint.
template <class T>
void DecodeQuotedWith(Reader& r, T* out, DecodeState& st, const char* type) {
  char c = r.Peek();
  if (c == 'n') {
    r.Skip();
    return;
  }
  if (c != '"') {
    r.Skip();
    st.FailQuoted("unquoted value", type);
    return;
  }
  std::string inner;
  r.ReadString(&inner);
  if (inner.empty() || inner[0] == '"' || inner[0] == '{' || inner[0] == '[' || !Valid(inner)) {
    std::string quoted;
    AppendQuoted(&quoted, inner, false);
    st.FailQuoted(quoted, type);
    return;
  }
  Reader sub(inner);
  Codec<T>::Decode(sub, out, st);
}

}  // namespace internal

// Whole-literal decimal integer parsing (false for fractions, exponents, overflow).
bool ParseDecimalInteger(std::string_view s, long long* out);
bool ParseDecimalUnsigned(std::string_view s, unsigned long long* out);

template <>
struct Codec<bool> {
  static const char* TypeName() { return "bool"; }
  static void Decode(Reader& r, bool* out, DecodeState& st) {
    char c = r.Peek();
    if (c == 't' || c == 'f') {
      *out = c == 't';
    } else if (c != 'n') {
      st.Fail(r.PeekKindName(), TypeName());
    }
    r.Skip();
  }
  static void DecodeQuoted(Reader& r, bool* out, DecodeState& st) {
    internal::DecodeQuotedWith(r, out, st, TypeName());
  }
  static Error Encode(std::string* out, bool v) {
    out->append(v ? "true" : "false");
    return Error();
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static std::string TypeName() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
  static void Decode(Reader& r, T* out, DecodeState& st) {
    char c = r.Peek();
    if (c == 'n') {
      r.Skip();
      return;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      st.Fail(r.PeekKindName(), TypeName());
      r.Skip();
      return;
    }
    std::string_view lit = r.Skip();
    bool ok = true;
    T v = 0;
    if constexpr (std::is_signed_v<T>) {
      long long x = 0;
      ok = ParseDecimalInteger(lit, &x) &&
           x >= static_cast<long long>(std::numeric_limits<T>::min()) &&
           x <= static_cast<long long>(std::numeric_limits<T>::max());
      v = static_cast<T>(x);
    } else {
      unsigned long long x = 0;
      ok = !lit.empty() && lit[0] != '-' && ParseDecimalUnsigned(lit, &x) &&
           x <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
      v = static_cast<T>(x);
    }
    if (!ok) {
      st.Fail("number " + std::string(lit), TypeName());
      return;
    }
    *out = v;
  }
  static void DecodeQuoted(Reader& r, T* out, DecodeState& st) {
    internal::DecodeQuotedWith(r, out, st, TypeName().c_str());
  }
  static Error Encode(std::string* out, T v) {
    out->append(std::to_string(v));
    return Error();
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T>
requires std::is_floating_point_v<T>
struct Codec<T> {
  static const char* TypeName() { return sizeof(T) == 4 ? "float32" : "float64"; }
  static void Decode(Reader& r, T* out, DecodeState& st) {
    char c = r.Peek();
    if (c == 'n') {
      r.Skip();
      return;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      st.Fail(r.PeekKindName(), TypeName());
      r.Skip();
      return;
    }
    std::string_view lit = r.Skip();
    double d = 0;
    if (!ParseJsonNumber(lit, &d) ||
        (sizeof(T) == 4 && std::abs(d) > std::numeric_limits<float>::max())) {
      st.Fail("number " + std::string(lit), TypeName());
      return;
    }
    *out = static_cast<T>(d);
  }
  static void DecodeQuoted(Reader& r, T* out, DecodeState& st) {
    internal::DecodeQuotedWith(r, out, st, TypeName());
  }
  static Error Encode(std::string* out, T v) {
    if (!AppendJsonNumber(out, static_cast<double>(v))) {
      return backup::utils::MakeError<UnsupportedValueError>(FormatFloat(v, 'g'));
    }
    return Error();
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static const char* TypeName() { return "string"; }
  static void Decode(Reader& r, std::string* out, DecodeState& st) {
    char c = r.Peek();
    if (c == '"') {
      r.ReadString(out);
      return;
    }
    if (c != 'n') st.Fail(r.PeekKindName(), TypeName());
    r.Skip();
  }
  static void DecodeQuoted(Reader& r, std::string* out, DecodeState& st) { Decode(r, out, st); }
  static Error Encode(std::string* out, const std::string& v) {
    AppendQuoted(out, v);
    return Error();
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<RawValue> {
  static const char* TypeName() { return "json.RawMessage"; }
  static void Decode(Reader& r, RawValue* out, DecodeState&) { out->text.assign(r.Skip()); }
  static void DecodeQuoted(Reader& r, RawValue* out, DecodeState& st) { Decode(r, out, st); }
  static Error Encode(std::string* out, const RawValue& v) {
    if (v.text.empty()) {
      out->append("null");
      return Error();
    }
    return Compact(v.text, out, true);
  }
  static bool IsEmpty(const RawValue& v) { return v.text.empty(); }
};

template <>
struct Codec<Value> {
  static const char* TypeName() { return "interface {}"; }
  static void Decode(Reader& r, Value* out, DecodeState& st) {
    std::string_view raw = r.Skip();
    Value v;
    if (Error e = Parse(raw, &v)) {
      st.FailNumber(e);
      return;
    }
    *out = std::move(v);
  }
  static void DecodeQuoted(Reader& r, Value* out, DecodeState& st) { Decode(r, out, st); }
  static Error Encode(std::string* out, const Value& v) { return nvjson::Encode(v, out); }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
};

template <>
struct Codec<Object> {
  static const char* TypeName() { return "map[string]interface {}"; }
  static void Decode(Reader& r, Object* out, DecodeState& st) {
    char c = r.Peek();
    if (c == 'n') {
      r.Skip();
      *out = Object();
      return;
    }
    if (c != '{') {
      st.Fail(r.PeekKindName(), TypeName());
      r.Skip();
      return;
    }
    Value v;
    if (Error e = Parse(r.Skip(), &v)) {
      st.FailNumber(e);
      return;
    }
    *out = std::move(v.as_object());
  }
  static void DecodeQuoted(Reader& r, Object* out, DecodeState& st) { Decode(r, out, st); }
  static Error Encode(std::string* out, const Object& v) { return nvjson::Encode(Value(v), out); }
  static bool IsEmpty(const Object& v) { return v.empty(); }
};

// Optional-like members: std::optional, std::unique_ptr, std::shared_ptr.
template <class P, class T>
struct PointerCodec {
  static std::string TypeName() { return "*" + std::string(Codec<T>::TypeName()); }
  template <class Make>
  static void Decode(Reader& r, P* out, DecodeState& st, Make make, bool quoted = false) {
    if (r.Peek() == 'n') {
      r.Skip();
      *out = P();
      return;
    }
    if (!*out) make(out);
    if (quoted) {
      Codec<T>::DecodeQuoted(r, &**out, st);
    } else {
      Codec<T>::Decode(r, &**out, st);
    }
  }
  static Error Encode(std::string* out, const P& v) {
    if (!v) {
      out->append("null");
      return Error();
    }
    return Codec<T>::Encode(out, *v);
  }
  static bool IsEmpty(const P& v) { return !v; }
};

template <class T>
struct Codec<std::optional<T>> : PointerCodec<std::optional<T>, T> {
  using Base = PointerCodec<std::optional<T>, T>;
  static void Decode(Reader& r, std::optional<T>* out, DecodeState& st) {
    Base::Decode(r, out, st, [](std::optional<T>* p) { p->emplace(); });
  }
  static void DecodeQuoted(Reader& r, std::optional<T>* out, DecodeState& st) {
    Base::Decode(
        r, out, st, [](std::optional<T>* p) { p->emplace(); }, true);
  }
};

template <class T>
struct Codec<std::unique_ptr<T>> : PointerCodec<std::unique_ptr<T>, T> {
  using Base = PointerCodec<std::unique_ptr<T>, T>;
  static void Decode(Reader& r, std::unique_ptr<T>* out, DecodeState& st) {
    Base::Decode(r, out, st, [](std::unique_ptr<T>* p) { *p = std::make_unique<T>(); });
  }
  static void DecodeQuoted(Reader& r, std::unique_ptr<T>* out, DecodeState& st) {
    Base::Decode(
        r, out, st, [](std::unique_ptr<T>* p) { *p = std::make_unique<T>(); }, true);
  }
};

template <class T>
struct Codec<std::shared_ptr<T>> : PointerCodec<std::shared_ptr<T>, T> {
  using Base = PointerCodec<std::shared_ptr<T>, T>;
  static void Decode(Reader& r, std::shared_ptr<T>* out, DecodeState& st) {
    Base::Decode(r, out, st, [](std::shared_ptr<T>* p) { *p = std::make_shared<T>(); });
  }
  static void DecodeQuoted(Reader& r, std::shared_ptr<T>* out, DecodeState& st) {
    Base::Decode(
        r, out, st, [](std::shared_ptr<T>* p) { *p = std::make_shared<T>(); }, true);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string TypeName() { return "[]" + std::string(Codec<T>::TypeName()); }
  static void Decode(Reader& r, std::vector<T>* out, DecodeState& st) {
    char c = r.Peek();
    if (c == 'n') {
      r.Skip();
      out->clear();
      return;
    }
    if (c != '[') {
      st.Fail(r.PeekKindName(), TypeName());
      r.Skip();
      return;
    }
    out->clear();
    r.Expect('[');
    if (r.EmptyContainer(']')) return;
    do {
      out->emplace_back();
      Codec<T>::Decode(r, &out->back(), st);
    } while (r.Next());
  }
  static void DecodeQuoted(Reader& r, std::vector<T>* out, DecodeState& st) { Decode(r, out, st); }
  static Error Encode(std::string* out, const std::vector<T>& v) {
    out->push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out->push_back(',');
      if (Error e = Codec<T>::Encode(out, v[i])) return e;
    }
    out->push_back(']');
    return Error();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string TypeName() { return "map[string]" + std::string(Codec<T>::TypeName()); }
  static void Decode(Reader& r, std::map<std::string, T>* out, DecodeState& st) {
    char c = r.Peek();
    if (c == 'n') {
      r.Skip();
      out->clear();
      return;
    }
    if (c != '{') {
      st.Fail(r.PeekKindName(), TypeName());
      r.Skip();
      return;
    }
    r.Expect('{');
    if (r.EmptyContainer('}')) return;
    std::string key;
    do {
      r.ReadString(&key);
      r.Expect(':');
      T v{};
      st.Push(key);
      Codec<T>::Decode(r, &v, st);
      st.Pop();
      (*out)[key] = std::move(v);
    } while (r.Next());
  }
  static void DecodeQuoted(Reader& r, std::map<std::string, T>* out, DecodeState& st) {
    Decode(r, out, st);
  }
  static Error Encode(std::string* out, const std::map<std::string, T>& v) {
    out->push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map orders its keys by bytes already
      if (!first) out->push_back(',');
      first = false;
      AppendQuoted(out, k);
      out->push_back(':');
      if (Error err = Codec<T>::Encode(out, e)) return err;
    }
    out->push_back('}');
    return Error();
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <JsonRecord R>
struct Codec<R> {
  static const char* TypeName() { return "object"; }
  static void Decode(Reader& r, R* out, DecodeState& st) {
    char c = r.Peek();
    if (c == 'n') {
      r.Skip();
      return;
    }
    if (c != '{') {
      st.Fail(r.PeekKindName(), TypeName());
      r.Skip();
      return;
    }
    const Fields<R>& fields = JsonFields(static_cast<const R*>(nullptr));
    r.Expect('{');
    if (r.EmptyContainer('}')) return;
    std::string key;
    do {
      r.ReadString(&key);
      r.Expect(':');
      if (const FieldDesc<R>* f = fields.Lookup(key)) {
        f->decode(r, out, st);
      } else {
        r.Skip();
      }
    } while (r.Next());
  }
  static void DecodeQuoted(Reader& r, R* out, DecodeState& st) { Decode(r, out, st); }
  static Error Encode(std::string* out, const R& v) {
    const Fields<R>& fields = JsonFields(static_cast<const R*>(nullptr));
    out->push_back('{');
    bool first = true;
    for (const FieldDesc<R>& f : fields.fields()) {
      if ((f.flags & kOmitEmpty) && f.is_empty(v)) continue;
      if (!first) out->push_back(',');
      first = false;
      AppendQuoted(out, f.name);
      out->push_back(':');
      if (Error e = f.encode(out, v)) return e;
    }
    out->push_back('}');
    return Error();
  }
  static bool IsEmpty(const R&) { return false; }
};

}  // namespace nvjson
