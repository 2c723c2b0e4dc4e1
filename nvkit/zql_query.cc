/*
 * Builds query requests as JSON option objects: FromString stores the text under "statement" along
 * with the ad hoc flag, and Consistency adds "scan_consistency" as a string and returns the same
 * query so calls can chain.
 */
#include "nvkit/zql_query.h"

namespace nvkit {

ZqlQuery ZqlQuery::FromString(std::string statement, bool ad_hoc) {
  ZqlQuery q;
  q.options.Set("statement", nvjson::Value(std::move(statement)));
  q.adHoc = ad_hoc;
  return q;
}

ZqlQuery& ZqlQuery::Consistency(ConsistencyMode mode) {
  switch (mode) {
    case ConsistencyMode::kNotBounded:
      options.Set("scan_consistency", nvjson::Value("not_bounded"));
      break;
    case ConsistencyMode::kRequestPlus:
      options.Set("scan_consistency", nvjson::Value("request_plus"));
      break;
    case ConsistencyMode::kStatementPlus:
      options.Set("scan_consistency", nvjson::Value("statement_plus"));
      break;
  }
  return *this;
}

}  // namespace nvkit
