#pragma once

#include <string>
#include <string_view>

namespace nvkitcore {

// The detail a server may send with a failed response when enhanced errors are
// on: {"error": {"context": "...", "ref": "..."}}. Other members are ignored.
struct EnhancedErrorBody {
  std::string Context;
  std::string Ref;
};

// Reads a failed response's JSON value. A body that is empty, not valid JSON
// or not of that shape gives both fields empty; it is never reported.
EnhancedErrorBody ParseEnhancedErrorBody(std::string_view body);

}  // namespace nvkitcore
