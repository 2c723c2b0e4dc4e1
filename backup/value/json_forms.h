#pragma once

#include <string>
#include <string_view>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "backup/value/definitions.h"
#include "backup/value/failover_log.h"
#include "nvjson/parser.h"
#include "nvjson/value.h"

namespace backup::value {

// The JSON forms of the definition and failover records (sample sets, REST bodies).
// Reading matches member names without regard to case, ignores members the record
// does not name, leaves absent members at zero and refuses a member of the wrong
// type with a nvjson::TypeError; null reads as an untouched record. Writing is
// compact, members in the record's own order:
//   DDoc           {"id","rev","json"}
//   ZQLQuery       {"statement","args"}
//   FullTextIndex  {"name","params","planParams","sourceName","sourceParams","sourceType","type"}
//   GSIIndexes     {"version","code","error","result"}, each left out when zero/empty/null
//   FailoverLog    {"log":[entries],"size"}
//   FailoverEntry  {"seqno","uuid"}
// Values of "any JSON" fields are written by the encoder (members sorted by name).
// Stateless; safe from any thread.
utils::Error FromJson(const nvjson::Value& v, DDoc* out);
utils::Error FromJson(const nvjson::Value& v, ZQLQuery* out);
utils::Error FromJson(const nvjson::Value& v, FullTextIndex* out);
utils::Error FromJson(const nvjson::Value& v, GSIIndexes* out);
utils::Error FromJson(const nvjson::Value& v, FailoverLog* out);
utils::Error FromJson(const nvjson::Value& v, FailoverEntry* out);

// Append the record's JSON to `out`; a NaN or infinite number inside an "any JSON"
// value fails (and `out` may then hold part of the record).
utils::Error AppendJson(std::string* out, const DDoc& v);
utils::Error AppendJson(std::string* out, const ZQLQuery& v);
utils::Error AppendJson(std::string* out, const FullTextIndex& v);
utils::Error AppendJson(std::string* out, const GSIIndexes& v);
utils::Error AppendJson(std::string* out, const FailoverLog& v);
utils::Error AppendJson(std::string* out, const FailoverEntry& v);

// Decodes JSON text into a T (one of the records above).
template <class T>
utils::Result<T> Unmarshal(std::string_view text) {
  nvjson::Value v;
  if (utils::Error err = nvjson::Parse(text, &v)) return err;
  T out;
  if (utils::Error err = FromJson(v, &out)) return err;
  return out;
}

// The JSON text of a record.
template <class T>
utils::Result<std::string> Marshal(const T& v) {
  std::string out;
  if (utils::Error err = AppendJson(&out, v)) return err;
  return out;
}

}  // namespace backup::value
