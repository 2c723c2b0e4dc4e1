#include "nvjson/scalar_fields.h"

#include "nvjson/number.h"
#include "nvjson/scan_engine.h"
#include "nvjson/scan_text.h"
#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"

namespace nvjson {
namespace {

// Scanner events to the named members of the top-level object. Only the open
// containers are counted; nothing below the top level is kept.
class ScalarFieldsHandler {
 public:
  ScalarFieldsHandler(const std::vector<std::string>& fields, Object* out)
      : fields_(fields), out_(out) {}

  bool BeginObject() { return Begin(Value::Kind::kObject); }
  bool BeginArray() { return Begin(Value::Kind::kArray); }
  bool EndObject() { return End(); }
  bool EndArray() { return End(); }

  // Keys at depth 1 are the top-level object's members. Every document's key is made
  // through here: a name that cannot be wanted costs no decoding and no copy.
  bool Key(const char* b, const char* e, unsigned flags) {
    if (depth_ != 1 || fields_.empty()) return true;
    std::string_view name(b, static_cast<size_t>(e - b));
    if (flags != 0) {
      scratch_.clear();
      AppendUnquoted(&scratch_, b, e);
      name = scratch_;
    }
    for (const std::string& f : fields_) {
      if (f == name) {
        wanted_ = &f;
        return true;
      }
    }
    return true;
  }

  bool String(const char* b, const char* e, unsigned flags) {
    const std::string* name = Scalar(Value::Kind::kString);
    if (name == nullptr) return true;
    std::string text;
    if (flags == 0) {
      text.assign(b, static_cast<size_t>(e - b));
    } else {
      AppendUnquotedKeepingInvalid(&text, b, e);
    }
    out_->Set(*name, Value(std::move(text)));
    return true;
  }

  bool Number(const char* b, const char* e, bool) {
    std::string_view literal(b, static_cast<size_t>(e - b));
    const std::string* name = Scalar(Value::Kind::kNumber);
    if (name == nullptr) return CheckNumber(literal);
    nvjson::Number n;
    if (!ParseJsonNumber(literal, &n.value)) {
      bad_number_.assign(literal);
      return false;
    }
    n.text.assign(literal);
    out_->Set(*name, Value(std::move(n)));
    return true;
  }

  bool Literal(char c) {
    const std::string* name = Scalar(c == 'n' ? Value::Kind::kNull : Value::Kind::kBool);
    if (name == nullptr) return true;
    out_->Set(*name, c == 'n' ? Value() : Value(c == 't'));
    return true;
  }

  Value::Kind top() const { return top_; }
  const std::string& bad_number() const { return bad_number_; }

 private:
  // A scalar: notes the top-level kind; the name it is kept under when it is a named
  // member's value, else null.
  const std::string* Scalar(Value::Kind kind) {
    if (depth_ == 0) top_ = kind;
    const std::string* name = depth_ == 1 ? wanted_ : nullptr;
    wanted_ = nullptr;
    return name;
  }

  bool Begin(Value::Kind kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1 && wanted_ != nullptr) {
      out_->Set(*wanted_, kind == Value::Kind::kObject ? Value(Object()) : Value(Array()));
      wanted_ = nullptr;
    }
    ++depth_;
    return true;
  }

  bool End() {
    --depth_;
    return true;
  }

  // The number range check ParseObject makes of every number.
  bool CheckNumber(std::string_view literal) {
    if (FitsDouble(literal)) return true;
    bad_number_.assign(literal);
    return false;
  }

  const std::vector<std::string>& fields_;
  Object* out_;
  size_t depth_ = 0;
  Value::Kind top_ = Value::Kind::kNull;
  const std::string* wanted_ = nullptr;  // the name in fields_ of the value that comes next
  std::string scratch_;                  // an escaped member name, unescaped
  std::string bad_number_;               // the literal that did not fit a double
};

}  // namespace

Error ParseObjectScalarFields(std::string_view text, const std::vector<std::string>& fields,
                              Object* out, bool* is_null) {
  *out = Object();
  ScalarFieldsHandler handler(fields, out);
  internal::ScanError error;
  if (internal::ScanWhole(text, handler, &error)) {
    const Value::Kind top = handler.top();
    if (is_null) *is_null = top == Value::Kind::kNull;
    if (top == Value::Kind::kObject || top == Value::Kind::kNull) return Error();
    *out = Object();
    return backup::utils::MakeError<TypeError>(Value::KindName(top), "object", "");
  }
  *out = Object();
  // As ParseObject: the handler refuses only a number that does not fit.
  return internal::ScanFailure(
      text, error,
      backup::utils::MakeError<TypeError>("number " + handler.bad_number(), "float64", ""));
}

}  // namespace nvjson
