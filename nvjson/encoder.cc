/*
 * Writes a Value tree as compact JSON with an explicit stack instead of recursion, so nesting is
 * bounded only by memory. Encode writes a scalar or opens a container, then walks the stack of
 * Frames to find the next child, adding commas and closing brackets as containers finish. Objects
 * emit their members in name order through one shared vector of member pointers, which each open
 * object extends and trims back when it closes. Number text comes from AppendNumber, which keeps
 * literal digits when asked to or when the literal is a big integer.
 */
#include "nvjson/encoder.h"

#include <algorithm>
#include <cmath>

#include "nvjson/number.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"

namespace nvjson {
namespace {

// One open container of the encoder's explicit stack.
struct Frame {
  const Value* value;
  size_t next;        // index of the next child (in `order` for objects)
  // An object's sorted member pointers sit in the shared order vector from this index on; trimming
  // back to it when the object closes drops them.
  size_t order_base;  // objects: where this object's sorted member order starts
};

}  // namespace

bool AppendNumber(std::string* out, const Number& number, bool keep_text) {
  // The literal is used only if it is present and either keep_text is set or it is a big integer
  // literal; otherwise the double is formatted.
  if (!number.text.empty() && (keep_text || IsBigIntegerLiteral(number.text))) {
    // Under keep_text, a literal whose parsed double is not finite is refused unless it is a big
    // integer literal.
    if (!std::isfinite(number.value) && !IsBigIntegerLiteral(number.text)) return false;
    out->append(number.text);
    return true;
  }
  return AppendJsonNumber(out, number.value);
}

std::string NumberToPlainText(const Number& number) {
  if (!number.text.empty() && IsBigIntegerLiteral(number.text)) return number.text;
  return FormatFloat(number.value, 'f');
}

Error Encode(const Value& value, std::string* out, const EncodeOptions& options) {
  // The starting length lets a failure trim out back to exactly what the caller passed in.
  const size_t start = out->size();
  std::vector<Frame> stack;
  std::vector<const Member*> order;
  const Value* v = &value;
  for (;;) {
    // Write `v`; containers are opened and their children come from the stack.
    switch (v->kind()) {
      case Value::Kind::kNull:
        out->append("null");
        break;
      case Value::Kind::kBool:
        out->append(v->as_bool() ? "true" : "false");
        break;
      case Value::Kind::kNumber:
        if (!AppendNumber(out, v->as_number(), options.keep_number_text)) {
          // This removes the text already written for earlier siblings and open brackets before
          // the error is returned.
          out->resize(start);
          return backup::utils::MakeError<UnsupportedValueError>(FormatFloat(v->as_double(), 'g'));
        }
        break;
      case Value::Kind::kString:
        AppendQuoted(out, v->as_string(), options.escape_html);
        break;
      case Value::Kind::kArray:
        out->push_back('[');
        stack.push_back(Frame{v, 0, 0});
        break;
      case Value::Kind::kObject: {
        out->push_back('{');
        size_t base = order.size();
        for (const Member& m : v->as_object()) order.push_back(&m);
        // Only the new tail is sorted, so ancestors' orders stay put; std::string compares as
        // unsigned bytes, so "Z" sorts before "a".
        std::sort(order.begin() + static_cast<ptrdiff_t>(base), order.end(),
                  [](const Member* a, const Member* b) { return a->name < b->name; });
        stack.push_back(Frame{v, 0, base});
        break;
      }
    }
    // Find the next value to write, closing finished containers.
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.value->is_array()) {
        const Array& a = f.value->as_array();
        if (f.next < a.size()) {
          if (f.next > 0) out->push_back(',');
          v = &a[f.next++];
          break;
        }
        out->push_back(']');
      } else {
        size_t n = f.value->as_object().size();
        if (f.next < n) {
          if (f.next > 0) out->push_back(',');
          // next counts the members already taken; for example, the second member of an object
          // whose order starts at 5 is order[6].
          const Member* m = order[f.order_base + f.next++];
          AppendQuoted(out, m->name, options.escape_html);
          out->push_back(':');
          v = &m->value;
          break;
        }
        // Inner objects always close before their parent, so trimming here leaves the vector a
        // stack of the still-open objects' orders.
        order.resize(f.order_base);
        out->push_back('}');
      }
      stack.pop_back();
    }
    if (!v) break;
  }
  return Error();
}

Result<std::string> Encode(const Value& value, const EncodeOptions& options) {
  std::string out;
  if (Error e = Encode(value, &out, options)) return e;
  return out;
}

}  // namespace nvjson
