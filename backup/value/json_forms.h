#pragma once

#include <string>
#include <string_view>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "backup/value/definitions.h"
#include "backup/value/failover_log.h"
#include "nvjson/record.h"

namespace backup::value {

// The JSON forms of the definition and failover records (sample sets, REST bodies),
// as member tables of nvjson's record codec. Reading matches member names without
// regard to case, ignores members the record does not name, leaves absent members at
// zero and refuses a member of the wrong type with a nvjson::TypeError. Writing is
// compact, members in table order:
//   DDoc           {"id","rev","json"}
//   ZQLQuery       {"statement","args"}
//   FullTextIndex  {"name","params","planParams","sourceName","sourceParams","sourceType","type"}
//   GSIIndexes     {"version","code","error","result"}, each left out when zero/empty/null
//   FailoverLog    {"log":[entries],"size"}
//   FailoverEntry  {"seqno","uuid"}
// Values of "any JSON" fields are written by the encoder (members sorted by name).
// The tables are found by argument-dependent lookup, so these records can also be
// members of other records. Stateless; safe from any thread.
const nvjson::Fields<DDoc>& JsonFields(const DDoc*);
const nvjson::Fields<ZQLQuery>& JsonFields(const ZQLQuery*);
const nvjson::Fields<FullTextIndex>& JsonFields(const FullTextIndex*);
const nvjson::Fields<GSIIndexes>& JsonFields(const GSIIndexes*);
const nvjson::Fields<FailoverLog>& JsonFields(const FailoverLog*);
const nvjson::Fields<FailoverEntry>& JsonFields(const FailoverEntry*);

// Decodes JSON text into a T (one of the records above); null gives a zero record.
template <class T>
utils::Result<T> Unmarshal(std::string_view text) {
  T out;
  if (utils::Error err = nvjson::DecodeRecord(text, &out)) return err;
  return out;
}

// The JSON text of a record; a NaN or an infinity inside an "any JSON" value fails.
template <class T>
utils::Result<std::string> Marshal(const T& v) {
  return nvjson::EncodeRecord(v);
}

}  // namespace backup::value
