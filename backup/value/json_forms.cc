/*
 * Maps JSON member names to record fields for nvjson, with one overload per record type, chosen by
 * its pointer argument. Each table is built once, in a function-local static whose initialisation
 * C++ makes thread-safe, and returned by reference.
 */
#include "backup/value/json_forms.h"

namespace backup::value {

using nvjson::Field;
using nvjson::kOmitEmpty;

const nvjson::Fields<DDoc>& JsonFields(const DDoc*) {
  static const nvjson::Fields<DDoc> fields{Field("id", &DDoc::Id), Field("rev", &DDoc::Rev),
                                           Field("json", &DDoc::Views)};
  return fields;
}

const nvjson::Fields<ZQLQuery>& JsonFields(const ZQLQuery*) {
  static const nvjson::Fields<ZQLQuery> fields{Field("statement", &ZQLQuery::Statement),
                                               Field("args", &ZQLQuery::Args)};
  return fields;
}

const nvjson::Fields<FullTextIndex>& JsonFields(const FullTextIndex*) {
  static const nvjson::Fields<FullTextIndex> fields{
      Field("name", &FullTextIndex::Name),
      Field("params", &FullTextIndex::Param),
      Field("planParams", &FullTextIndex::PlanParams),
      Field("sourceName", &FullTextIndex::SourceName),
      Field("sourceParams", &FullTextIndex::SourceParams),
      Field("sourceType", &FullTextIndex::SourceType),
      Field("type", &FullTextIndex::Type)};
  return fields;
}

const nvjson::Fields<GSIIndexes>& JsonFields(const GSIIndexes*) {
  // The kOmitEmpty flag is set on every GSIIndexes field and on no other table's field.
  static const nvjson::Fields<GSIIndexes> fields{Field("version", &GSIIndexes::Version, kOmitEmpty),
                                                 Field("code", &GSIIndexes::Code, kOmitEmpty),
                                                 Field("error", &GSIIndexes::Error, kOmitEmpty),
                                                 Field("result", &GSIIndexes::Result, kOmitEmpty)};
  return fields;
}

const nvjson::Fields<FailoverLog>& JsonFields(const FailoverLog*) {
  // Size is stored next to the entries; GetUUID reads only min(Size, entries), so a decoded size
  // smaller than the list hides the newer entries.
  static const nvjson::Fields<FailoverLog> fields{Field("log", &FailoverLog::Log),
                                                  Field("size", &FailoverLog::Size)};
  return fields;
}

const nvjson::Fields<FailoverEntry>& JsonFields(const FailoverEntry*) {
  static const nvjson::Fields<FailoverEntry> fields{Field("seqno", &FailoverEntry::seqno),
                                                    Field("uuid", &FailoverEntry::uuid)};
  return fields;
}

}  // namespace backup::value
