/*
 * Decodes the JSON error body of a failed response into its context and ref strings. The two
 * JsonFields overloads pair each JSON member name with a struct field for nvjson.
 */
#include "nvkitcore/enhanced_error.h"

#include "nvjson/record.h"

namespace nvkitcore {
namespace {

struct ErrorMember {
  std::string context;
  std::string ref;
};
struct Body {
  ErrorMember error;
};

const nvjson::Fields<ErrorMember>& JsonFields(const ErrorMember*) {
  static const nvjson::Fields<ErrorMember> fields{nvjson::Field("context", &ErrorMember::context),
                                                  nvjson::Field("ref", &ErrorMember::ref)};
  return fields;
}

const nvjson::Fields<Body>& JsonFields(const Body*) {
  static const nvjson::Fields<Body> fields{nvjson::Field("error", &Body::error)};
  return fields;
}

}  // namespace

EnhancedErrorBody ParseEnhancedErrorBody(std::string_view body) {
  Body decoded;
  // An empty body or any result from DecodeRecord gives both fields empty.
  if (body.empty() || nvjson::DecodeRecord(body, &decoded)) return {};
  return {std::move(decoded.error.context), std::move(decoded.error.ref)};
}

}  // namespace nvkitcore
