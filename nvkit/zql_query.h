#pragma once

#include <variant>

#include "nvjson/value.h"

namespace nvkit {

// Scan consistency of a query.
enum class ConsistencyMode : int {
  kNotBounded = 1,
  kRequestPlus = 2,
  kStatementPlus = 3,
};

// ZqlQuery is one query request: its JSON members ("statement" holds the text) and
// whether the text is sent itself (ad hoc) or through a prepared plan. A plain value.
struct ZqlQuery {
  nvjson::Object options;
  bool adHoc = true;

  // A query of `statement`, sent ad hoc unless `ad_hoc` is false.
  static ZqlQuery FromString(std::string statement, bool ad_hoc = true);

  // Sets "scan_consistency": 1 "not_bounded", 2 "request_plus", 3 "statement_plus"; any
  // other mode leaves the query as it is.
  ZqlQuery& Consistency(ConsistencyMode mode);
};

// Parameters of a query: none, positional ("args") or named (each as "$<name>").
using QueryParams = std::variant<std::monostate, nvjson::Array, nvjson::Object>;

}  // namespace nvkit
