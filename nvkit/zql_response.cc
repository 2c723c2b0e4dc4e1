/*
 * Maps the query service's JSON answer onto plain records and turns its errors into text. Each
 * JsonFields overload returns a static table that pairs JSON member names with record members, and
 * the overload is chosen by the type of its unused pointer argument. ZqlError formats one entry.
 * ZqlMultiError reuses that formatting for the first entry of a list.
 */
#include "nvkit/zql_response.h"

#include <fmt/format.h>

namespace nvkit {

using nvjson::Field;

const nvjson::Fields<ZqlErrorEntry>& JsonFields(const ZqlErrorEntry*) {
  // A function-local static, so the table is built once, on the first call, and the language runs
  // that initialisation only once even when first calls are concurrent.
  static const nvjson::Fields<ZqlErrorEntry> fields{
      Field("code", &ZqlErrorEntry::Code),
      Field("msg", &ZqlErrorEntry::Message),
  };
  return fields;
}

const nvjson::Fields<ZqlResponseMetrics>& JsonFields(const ZqlResponseMetrics*) {
  static const nvjson::Fields<ZqlResponseMetrics> fields{
      Field("elapsedTime", &ZqlResponseMetrics::ElapsedTime),
      Field("executionTime", &ZqlResponseMetrics::ExecutionTime),
      Field("resultCount", &ZqlResponseMetrics::ResultCount),
      Field("resultSize", &ZqlResponseMetrics::ResultSize),
      Field("mutationCount", &ZqlResponseMetrics::MutationCount),
      Field("sortCount", &ZqlResponseMetrics::SortCount),
      Field("errorCount", &ZqlResponseMetrics::ErrorCount),
      Field("warningCount", &ZqlResponseMetrics::WarningCount),
  };
  return fields;
}

const nvjson::Fields<ZqlResponse>& JsonFields(const ZqlResponse*) {
  static const nvjson::Fields<ZqlResponse> fields{
      Field("requestID", &ZqlResponse::RequestId),
      Field("clientContextID", &ZqlResponse::ClientContextId),
      Field("results", &ZqlResponse::Results),
      Field("errors", &ZqlResponse::Errors),
      Field("status", &ZqlResponse::Status),
      Field("metrics", &ZqlResponse::Metrics),
  };
  return fields;
}

const nvjson::Fields<ZqlPrepData>& JsonFields(const ZqlPrepData*) {
  static const nvjson::Fields<ZqlPrepData> fields{
      Field("encoded_plan", &ZqlPrepData::EncodedPlan),
      Field("name", &ZqlPrepData::Name),
  };
  return fields;
}

std::string ZqlError::Message() const {
  // An entry with Code 12 and Message "bad" gives "[12] bad".
  return fmt::format("[{}] {}", entry_.Code, entry_.Message);
}

std::string ZqlMultiError::Message() const {
  // An empty list gives an empty text instead of reading front() of an empty vector. Entries after
  // the first appear only through Errors().
  if (errors_.empty()) return std::string();
  return ZqlError(errors_.front()).Message();
}

}  // namespace nvkit
