#include "nvjson/scalar_fields.h"

#include "nvjson/number.h"
#include "nvjson/scan_engine.h"
#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"

namespace nvjson {
namespace {

using internal::ScanErrorCode;
using internal::ScanStatus;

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

  // Keys at depth 1 are the top-level object's members.
  bool Key(const char* b, const char* e, unsigned flags) {
    if (depth_ != 1) return true;
    std::string_view name(b, static_cast<size_t>(e - b));
    if (flags != 0) {
      scratch_.clear();
      AppendUnquoted(&scratch_, b, e);
      name = scratch_;
    }
    wanted_ = false;
    for (const std::string& f : fields_) {
      if (f == name) {
        wanted_ = true;
        name_.assign(name);
        break;
      }
    }
    return true;
  }

  bool String(const char* b, const char* e, unsigned flags) {
    if (!Scalar(Value::Kind::kString)) return true;
    std::string text;
    if (flags == 0) {
      text.assign(b, static_cast<size_t>(e - b));
    } else {
      AppendUnquotedKeepingInvalid(&text, b, e);
    }
    out_->Set(name_, Value(std::move(text)));
    return true;
  }

  bool Number(const char* b, const char* e, bool) {
    std::string_view literal(b, static_cast<size_t>(e - b));
    if (!Scalar(Value::Kind::kNumber)) return CheckNumber(literal);
    nvjson::Number n;
    if (!ParseJsonNumber(literal, &n.value)) {
      bad_number_.assign(literal);
      return false;
    }
    n.text.assign(literal);
    out_->Set(name_, Value(std::move(n)));
    return true;
  }

  bool Literal(char c) {
    if (!Scalar(c == 'n' ? Value::Kind::kNull : Value::Kind::kBool)) return true;
    out_->Set(name_, c == 'n' ? Value() : Value(c == 't'));
    return true;
  }

  Value::Kind top() const { return top_; }
  const std::string& bad_number() const { return bad_number_; }

 private:
  // A scalar: notes the top-level kind, or says whether it is a named member's value.
  bool Scalar(Value::Kind kind) {
    if (depth_ == 0) top_ = kind;
    const bool keep = depth_ == 1 && wanted_;
    wanted_ = false;
    return keep;
  }

  bool Begin(Value::Kind kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1 && wanted_) {
      out_->Set(name_, kind == Value::Kind::kObject ? Value(Object()) : Value(Array()));
      wanted_ = false;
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
  bool wanted_ = false;     // the member whose value comes next is named in fields_
  std::string name_;        // the named member whose value comes next
  std::string scratch_;     // an escaped member name, unescaped
  std::string bad_number_;  // the literal that did not fit a double
};

}  // namespace

Error ParseObjectScalarFields(std::string_view text, const std::vector<std::string>& fields,
                              Object* out, bool* is_null) {
  *out = Object();
  ScalarFieldsHandler handler(fields, out);
  internal::ScanEngine engine;
  size_t pos = 0;
  ScanStatus status = engine.Run(text.data(), pos, text.size(), true, handler);
  internal::ScanError error = engine.error();
  if (status == ScanStatus::kDone) {
    while (pos < text.size() && internal::IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == text.size()) {
      const Value::Kind top = handler.top();
      if (is_null) *is_null = top == Value::Kind::kNull;
      if (top == Value::Kind::kObject || top == Value::Kind::kNull) return Error();
      *out = Object();
      return backup::utils::MakeError<TypeError>(Value::KindName(top), "object", "");
    }
    error.code = ScanErrorCode::kAfterTop;
    error.c = static_cast<unsigned char>(text[pos]);
    error.offset = pos;
  }
  *out = Object();
  if (error.code == ScanErrorCode::kHandler) {
    // As ParseObject: a syntax error further on wins over the number that does not fit.
    if (Error syntax = Validate(text)) return syntax;
    return backup::utils::MakeError<TypeError>("number " + handler.bad_number(), "float64", "");
  }
  size_t offset = error.code == ScanErrorCode::kUnexpectedEnd ? error.offset : error.offset + 1;
  return MakeSyntaxError(internal::ScanErrorText(error), offset);
}

}  // namespace nvjson
