#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/error.h"
#include "nvjson/value.h"

namespace backup::value::json {

// Decoding of JSON into records, the way the platform reader fills a record: members
// are matched to fields by name without regard to case (the last matching member
// wins), members the record does not name are ignored, null leaves a field as it is,
// and a value of another JSON type than the field's fails with a nvjson::TypeError.
// Every member is still read after a type error; the first such error is returned.
// Stateless; safe from any thread.

// Sets one field from a member's value. `path` is the member's dotted path, for errors.
using Setter = std::function<utils::Error(const nvjson::Value& v, const std::string& path)>;

struct Field {
  std::string_view key;
  Setter set;
};

// Reads an object into `fields`. Null is accepted and reads nothing; another kind
// fails with a TypeError naming `type_name`.
utils::Error DecodeObject(const nvjson::Value& v, std::string_view type_name,
                          const std::string& path, const std::vector<Field>& fields);

Setter String(std::string* out);
Setter Int(int64_t* out);
Setter Uint(uint64_t* out);
Setter Bool(bool* out);
Setter Double(double* out);
// Any JSON value, kept as it is (null included).
Setter Any(nvjson::Value* out);
// Any JSON value: stores a pointer to it and marks it present (null included).
Setter Raw(const nvjson::Value** out);

// ASCII case-insensitive equality of member names.
bool EqualFold(std::string_view a, std::string_view b);

// The dotted path of member `key` below `path`.
std::string Join(const std::string& path, std::string_view key);

// A TypeError for `v` decoded as `type` at `path`.
utils::Error TypeMismatch(const nvjson::Value& v, std::string_view type, const std::string& path);

}  // namespace backup::value::json
