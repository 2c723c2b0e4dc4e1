/*
 * Decodes nvjson values into caller-owned storage. DecodeObject walks an object's members, picks a
 * Field for each by key, and calls that field's Setter with the member's dotted path. Each Setter
 * is a closure over an output pointer, so the storage it writes must outlive every call to it.
 * Errors are TypeErrors built by Mismatch, naming the JSON kind found, the target type and the
 * path.
 */
#include "backup/value/json_decode.h"

#include <charconv>

#include "nvjson/syntax_error.h"

namespace backup::value::json {

using utils::Error;

// Only ASCII A–Z are folded; other bytes, including those at or above 0x80, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

namespace {

// The number's text is added only for integer failures, giving messages such as "number 1.5".
std::string Found(const nvjson::Value& v, bool with_number_text) {
  switch (v.kind()) {
    case nvjson::Value::Kind::kNumber:
      return with_number_text ? "number " + v.as_number().text : "number";
    case nvjson::Value::Kind::kBool:
      return "bool";
    default:
      return nvjson::Value::KindName(v.kind());
  }
}

Error Mismatch(const nvjson::Value& v, std::string_view type, const std::string& path,
               bool with_number_text = false) {
  return utils::MakeError<nvjson::TypeError>(Found(v, with_number_text), std::string(type), path);
}

template <class T>
Error ReadInteger(const nvjson::Value& v, const std::string& path, std::string_view type, T* out) {
  // A null value leaves *out as it was.
  if (v.is_null()) return Error();
  if (!v.is_number()) return Mismatch(v, type, path);
  const std::string& text = v.as_number().text;
  T n{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars must consume the whole text. "1.5" stops at "." and fails, as do exponents,
  // out-of-range values (result_out_of_range) and "-1" read as uint64. On failure *out is not
  // written.
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return Mismatch(v, type, path, true);
  }
  *out = n;
  return Error();
}

}  // namespace

Error TypeMismatch(const nvjson::Value& v, std::string_view type, const std::string& path) {
  return Mismatch(v, type, path);
}

Error DecodeObject(const nvjson::Value& v, std::string_view type_name, const std::string& path,
                   const std::vector<Field>& fields) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return Mismatch(v, type_name, path);
  Error first;
  // Each member is handled in document order, so a later member matching the same field overwrites
  // an earlier one.
  for (const auto& member : v.as_object()) {
    const Field* field = nullptr;
    for (const auto& f : fields) {
      // An exact match ends the search; otherwise the first case-insensitive match is remembered
      // while the loop keeps looking for an exact one.
      if (f.key == member.name) {
        field = &f;
        break;
      }
      if (!field && EqualFold(f.key, member.name)) field = &f;
    }
    if (!field) continue;
    // The path uses the field's own key, not the member's spelling: "QUOTA" holding "RAWram" is
    // reported as "quota.rawRAM".
    Error err = field->set(member.value, Join(path, field->key));
    // Only the first error is kept, but the remaining members are still read and set.
    if (err && !first) first = err;
  }
  return first;
}

Setter String(std::string* out) {
  return [out](const nvjson::Value& v, const std::string& path) {
    if (v.is_null()) return Error();
    if (!v.is_string()) return Mismatch(v, "string", path);
    *out = v.as_string();
    return Error();
  };
}

Setter Int(int64_t* out) {
  return [out](const nvjson::Value& v, const std::string& path) {
    return ReadInteger(v, path, "int64", out);
  };
}

Setter Uint(uint64_t* out) {
  return [out](const nvjson::Value& v, const std::string& path) {
    return ReadInteger(v, path, "uint64", out);
  };
}

Setter Bool(bool* out) {
  return [out](const nvjson::Value& v, const std::string& path) {
    if (v.is_null()) return Error();
    if (!v.is_bool()) return Mismatch(v, "bool", path);
    *out = v.as_bool();
    return Error();
  };
}

Setter Double(double* out) {
  return [out](const nvjson::Value& v, const std::string& path) {
    if (v.is_null()) return Error();
    if (!v.is_number()) return Mismatch(v, "float64", path);
    *out = v.as_double();
    return Error();
  };
}

Setter Any(nvjson::Value* out) {
  return [out](const nvjson::Value& v, const std::string&) {
    *out = v;
    return Error();
  };
}

Setter Raw(const nvjson::Value** out) {
  return [out](const nvjson::Value& v, const std::string&) {
    *out = &v;
    return Error();
  };
}

}  // namespace backup::value::json
