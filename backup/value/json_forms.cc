#include "backup/value/json_forms.h"

#include "backup/value/json_decode.h"
#include "nvjson/encoder.h"
#include "nvjson/utf8.h"

namespace backup::value {

using utils::Error;

Error FromJson(const nvjson::Value& v, DDoc* out) {
  return json::DecodeObject(v, "value.DDoc", "",
                            {{"id", json::String(&out->Id)},
                             {"rev", json::String(&out->Rev)},
                             {"json", json::Any(&out->Views)}});
}

Error FromJson(const nvjson::Value& v, ZQLQuery* out) {
  return json::DecodeObject(
      v, "value.ZQLQuery", "",
      {{"statement", json::String(&out->Statement)}, {"args", json::String(&out->Args)}});
}

Error FromJson(const nvjson::Value& v, FullTextIndex* out) {
  return json::DecodeObject(v, "value.FullTextIndex", "",
                            {{"name", json::String(&out->Name)},
                             {"params", json::Any(&out->Param)},
                             {"planParams", json::Any(&out->PlanParams)},
                             {"sourceName", json::String(&out->SourceName)},
                             {"sourceParams", json::Any(&out->SourceParams)},
                             {"sourceType", json::String(&out->SourceType)},
                             {"type", json::String(&out->Type)}});
}

Error FromJson(const nvjson::Value& v, GSIIndexes* out) {
  return json::DecodeObject(v, "value.GSIIndexes", "",
                            {{"version", json::Uint(&out->Version)},
                             {"code", json::String(&out->Code)},
                             {"error", json::String(&out->Error)},
                             {"result", json::Any(&out->Result)}});
}

Error FromJson(const nvjson::Value& v, FailoverEntry* out) {
  return json::DecodeObject(v, "value.FailoverEntry", "",
                            {{"seqno", json::Uint(&out->seqno)}, {"uuid", json::Uint(&out->uuid)}});
}

Error FromJson(const nvjson::Value& v, FailoverLog* out) {
  json::Setter entries = [out](const nvjson::Value& log, const std::string& path) -> Error {
    if (log.is_null()) {
      out->Log.clear();
      return Error();
    }
    if (!log.is_array()) return json::TypeMismatch(log, "[]*value.FailoverEntry", path);
    out->Log.clear();
    Error first;
    for (const auto& element : log.as_array()) {
      if (element.is_null()) {
        out->Log.push_back(nullptr);
        continue;
      }
      auto entry = std::make_shared<FailoverEntry>();
      Error err = FromJson(element, entry.get());
      if (err && !first) first = err;
      out->Log.push_back(std::move(entry));
    }
    return first;
  };
  return json::DecodeObject(v, "value.FailoverLog", "",
                            {{"log", entries}, {"size", json::Int(&out->Size)}});
}

namespace {

// Writes `"key":` with a leading comma unless it is the first member.
void Key(std::string* out, std::string_view key, bool* first) {
  if (!*first) out->push_back(',');
  *first = false;
  nvjson::AppendQuoted(out, key);
  out->push_back(':');
}

void Text(std::string* out, std::string_view key, const std::string& v, bool* first) {
  Key(out, key, first);
  nvjson::AppendQuoted(out, v);
}

Error Any(std::string* out, std::string_view key, const nvjson::Value& v, bool* first) {
  Key(out, key, first);
  return nvjson::Encode(v, out);
}

}  // namespace

Error AppendJson(std::string* out, const DDoc& v) {
  bool first = true;
  out->push_back('{');
  Text(out, "id", v.Id, &first);
  Text(out, "rev", v.Rev, &first);
  if (Error err = Any(out, "json", v.Views, &first)) return err;
  out->push_back('}');
  return Error();
}

Error AppendJson(std::string* out, const ZQLQuery& v) {
  bool first = true;
  out->push_back('{');
  Text(out, "statement", v.Statement, &first);
  Text(out, "args", v.Args, &first);
  out->push_back('}');
  return Error();
}

Error AppendJson(std::string* out, const FullTextIndex& v) {
  bool first = true;
  out->push_back('{');
  Text(out, "name", v.Name, &first);
  if (Error err = Any(out, "params", v.Param, &first)) return err;
  if (Error err = Any(out, "planParams", v.PlanParams, &first)) return err;
  Text(out, "sourceName", v.SourceName, &first);
  if (Error err = Any(out, "sourceParams", v.SourceParams, &first)) return err;
  Text(out, "sourceType", v.SourceType, &first);
  Text(out, "type", v.Type, &first);
  out->push_back('}');
  return Error();
}

Error AppendJson(std::string* out, const GSIIndexes& v) {
  bool first = true;
  out->push_back('{');
  if (v.Version != 0) {
    Key(out, "version", &first);
    out->append(std::to_string(v.Version));
  }
  if (!v.Code.empty()) Text(out, "code", v.Code, &first);
  if (!v.Error.empty()) Text(out, "error", v.Error, &first);
  if (!v.Result.is_null()) {
    if (Error err = Any(out, "result", v.Result, &first)) return err;
  }
  out->push_back('}');
  return Error();
}

Error AppendJson(std::string* out, const FailoverEntry& v) {
  out->append("{\"seqno\":");
  out->append(std::to_string(v.seqno));
  out->append(",\"uuid\":");
  out->append(std::to_string(v.uuid));
  out->push_back('}');
  return Error();
}

Error AppendJson(std::string* out, const FailoverLog& v) {
  out->append("{\"log\":[");
  for (size_t i = 0; i < v.Log.size(); ++i) {
    if (i) out->push_back(',');
    if (v.Log[i]) {
      AppendJson(out, *v.Log[i]);
    } else {
      out->append("null");
    }
  }
  out->append("],\"size\":");
  out->append(std::to_string(v.Size));
  out->push_back('}');
  return Error();
}

}  // namespace backup::value
