#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nvjson {

class Value;
struct Member;

// Object is the members of a JSON object in the order they first appeared (decoding
// keeps the last value of a repeated name in the place of its first occurrence).
// Encoders sort by name; callers that list members see this order. A plain value:
// not thread-safe for writing, safe to read from several threads.
class Object {
 public:
  // Defined after Member, which is incomplete here.
  Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  const Member& operator[](size_t i) const;

  // The value of member `name` (exact bytes), or nullptr.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);

  // Sets member `name`, replacing the value of a member of that name in its place.
  void Set(std::string name, Value value);
  // Removes member `name`; false when there was none.
  bool Erase(std::string_view name);

  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

// Number keeps a JSON number as a double and, when it came from text, its literal.
struct Number {
  double value = 0;
  std::string text;  // the literal as read ("1e3", "9007199254740993"); empty when built
};

// Value is one decoded JSON value: null, boolean, number, string, array or object.
// Strings hold UTF-8 text (invalid input was replaced by U+FFFD when decoded). Copy,
// move and destruction never recurse, so a value nested a million levels deep is fine.
// A plain value: not thread-safe for writing, safe to read from several threads.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}                // NOLINT: implicit by design
  Value(bool b) : v_(b) {}                // NOLINT
  Value(double d) : v_(Number{d, {}}) {}  // NOLINT
  // Any integer; beyond 2^53 its digits are kept as well as the nearest double.
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
      Value(I i)  // NOLINT: implicit by design
      : v_(std::is_signed_v<I> ? FromSigned(static_cast<int64_t>(i))
                               : FromUnsigned(static_cast<uint64_t>(i))) {}
  Value(Number n) : v_(std::move(n)) {}              // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  Value(const Value& other);
  Value(Value&& other) noexcept : v_(std::move(other.v_)) { other.v_ = std::monostate{}; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  double as_double() const { return std::get<Number>(v_).value; }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // For an object, the member's value or nullptr; nullptr for any other kind.
  const Value* Find(std::string_view name) const;

  // A number that came from an integer literal beyond 2^53: its digits are the value
  // to keep (written in place of the double wherever it is re-encoded or turned into text).
  bool is_big_integer() const;

  // The kind's name as the platform reader writes it in messages: "null", "bool",
  // "number", "string", "array", "object".
  static const char* KindName(Kind kind);

  friend bool operator==(const Value& a, const Value& b);

 private:
  static Number FromSigned(int64_t i);
  static Number FromUnsigned(uint64_t u);
  void ReleaseDeep();

  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.name == b.name && a.value == b.value;
  }
};

inline Object::Object() = default;
inline Object::Object(const Object& other) = default;
inline Object::Object(Object&& other) noexcept = default;
inline Object& Object::operator=(const Object& other) = default;
inline Object& Object::operator=(Object&& other) noexcept = default;
inline Object::~Object() = default;
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }
inline const Member& Object::operator[](size_t i) const { return members_[i]; }

}  // namespace nvjson
