/*
 * Each part appends its share of a key to the string that KeyGenerator::Next passes along, and
 * reports failure as an Error. Text parts add fixed text, field parts add the document's value,
 * and counters and UUID parts add a fresh value on each call.
 */
#include "backup/utils/keygen/parts.h"

#include <fmt/format.h>

#include "backup/utils/keygen/errors.h"
#include "backup/utils/uuid.h"
#include "nvjson/encoder.h"
#include "nvjson/utf8.h"

namespace backup::utils::keygen {

Error TextPart::Next(const nvjson::Object&, std::string* key) const {
  key->append(value_);
  return Error();
}

Error AppendFieldText(const std::string& name, const nvjson::Value* value, std::string* key) {
  using Kind = nvjson::Value::Kind;
  // A null value is treated like a missing field, with the same message.
  if (!value || value->is_null()) {
    return MakeError<KeyGenError>(fmt::format("field with {} does not exist in document", name));
  }
  switch (value->kind()) {
    case Kind::kString:
      // Text that is not UTF-8 would be altered on its way to a key (and two documents
      // could then share one): such a document cannot be keyed.
      if (!nvjson::IsValidUtf8(value->as_string())) {
        return MakeError<KeyGenError>(
            fmt::format("field with {} holds text that is not valid UTF-8", name));
      }
      key->append(value->as_string());
      return Error();
    case Kind::kBool:
      key->append(value->as_bool() ? "true" : "false");
      return Error();
    case Kind::kNumber:
      key->append(nvjson::NumberToPlainText(value->as_number()));
      return Error();
    default:
      return MakeError<KeyGenError>(std::string("Unknown type to convert: ") +
                                    nvjson::Value::KindName(value->kind()));
  }
}

Error FieldPart::Next(const nvjson::Object& doc, std::string* key) const {
  return AppendFieldText(name_, doc.Find(name_), key);
}

Error MonoIncrPart::Next(const nvjson::Object&, std::string* key) const {
  // Relaxed order suffices: the atomic add alone gives each caller, on any thread, a distinct
  // number one above the value it read.
  key->append(std::to_string(value_.fetch_add(1, std::memory_order_relaxed) + 1));
  return Error();
}

Error UuidPart::Next(const nvjson::Object&, std::string* key) const {
  auto uuid = UUID();
  // A UUID failure is returned as is, not wrapped in a KeyGenError.
  if (!uuid.ok()) return uuid.error();
  key->append(uuid.value());
  return Error();
}

}  // namespace backup::utils::keygen
