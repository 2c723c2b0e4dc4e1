/*
 * Backs up and restores three kinds of index definitions through the cluster's REST services: view
 * design documents, secondary-index metadata and full-text indexes. Each operation first asks the
 * matching ...Host method for a service address. It then builds a URL with escaped path or query
 * parts and either sends a JSON body through SendJson or decodes a GET answer into the local
 * answer structs through their JsonFields tables. The read methods turn a service that no node
 * runs into an empty result, while the write methods return that error. Definition bodies are
 * re-encoded with number text kept, so large numbers survive the round trip.
 */
#include <map>
#include <string_view>

#include "backup/norvelle/rest_client.h"
#include "backup/utils/url.h"
#include "backup/value/json_forms.h"
#include "nvjson/encoder.h"
#include "nvjson/record.h"

namespace backup::norvelle {

using utils::Error;
using utils::MakeError;
using utils::Result;

namespace {

// A design document id must start with this prefix and have a non-empty name after it. PutViews
// escapes only the name part, so the prefix's slash stays a literal path separator.
constexpr std::string_view kDesignPrefix = "_design/";

// The views answer: {"rows":[{"doc":{"meta":{"id","rev"},"json":{...}}}]}.
struct DocMeta {
  std::string id;
  std::string rev;
};
struct ViewDoc {
  DocMeta meta;
  // Kept as a parsed value rather than a struct, so the design document body is passed on whole,
  // whatever keys it holds.
  nvjson::Value json;
};
struct ViewRow {
  ViewDoc doc;
};
struct ViewsAnswer {
  std::vector<ViewRow> rows;
};
// The full-text answer: {"indexDefs":{"indexDefs":{name: definition}}}.
struct FullTextDefs {
  // FullTextIndexes ignores the map key and walks the map in key order, so its result comes out
  // sorted by that key.
  std::map<std::string, value::FullTextIndex> indexDefs;
};
struct FullTextAnswer {
  // The answer nests a second indexDefs object inside the first, which is why this wrapper uses
  // the same key as FullTextDefs.
  FullTextDefs indexDefs;
};

// Each JsonFields overload maps JSON keys to members and builds its table once, on first call. The
// unused pointer parameter only selects the overload by type, and nested structs need their own
// overloads for the outer one to decode.
const nvjson::Fields<DocMeta>& JsonFields(const DocMeta*) {
  static const nvjson::Fields<DocMeta> fields{nvjson::Field("id", &DocMeta::id),
                                              nvjson::Field("rev", &DocMeta::rev)};
  return fields;
}
const nvjson::Fields<ViewDoc>& JsonFields(const ViewDoc*) {
  static const nvjson::Fields<ViewDoc> fields{nvjson::Field("meta", &ViewDoc::meta),
                                              nvjson::Field("json", &ViewDoc::json)};
  return fields;
}
const nvjson::Fields<ViewRow>& JsonFields(const ViewRow*) {
  static const nvjson::Fields<ViewRow> fields{nvjson::Field("doc", &ViewRow::doc)};
  return fields;
}
const nvjson::Fields<ViewsAnswer>& JsonFields(const ViewsAnswer*) {
  static const nvjson::Fields<ViewsAnswer> fields{nvjson::Field("rows", &ViewsAnswer::rows)};
  return fields;
}
const nvjson::Fields<FullTextDefs>& JsonFields(const FullTextDefs*) {
  static const nvjson::Fields<FullTextDefs> fields{
      nvjson::Field("indexDefs", &FullTextDefs::indexDefs)};
  return fields;
}
const nvjson::Fields<FullTextAnswer>& JsonFields(const FullTextAnswer*) {
  static const nvjson::Fields<FullTextAnswer> fields{
      nvjson::Field("indexDefs", &FullTextAnswer::indexDefs)};
  return fields;
}

// Definitions pass through as they were read: numbers keep their literal text.
Result<std::string> PassThroughJson(const nvjson::Value& v) {
  // keep_number_text writes each number as its original text. An integer such as
  // 12345678901234567890, beyond int64 and not exact as a double, therefore reaches the server
  // digit for digit.
  nvjson::EncodeOptions options;
  options.keep_number_text = true;
  return nvjson::Encode(v, options);
}

// Whether an index-metadata result holds at least one definition to restore.
bool HasIndexDefinitions(const nvjson::Value& result) {
  // Only {"metadata":[...]} with at least one object holding a "definitions" key counts. Only the
  // key's presence is checked, so an empty definitions array still counts as something to restore.
  if (!result.is_object()) return false;
  const nvjson::Value* metadata = result.Find("metadata");
  if (!metadata || !metadata->is_array()) return false;
  for (const auto& element : metadata->as_array()) {
    if (element.is_object() && element.Find("definitions")) return true;
  }
  return false;
}

// Matches errors that As<ServiceNotAvailableError>() recognises, the kind ServiceHost returns when
// no node has a port for the service.
bool IsServiceMissing(const Error& err) { return err.As<ServiceNotAvailableError>() != nullptr; }

}  // namespace

// Every write in this file goes through here. Only success or failure is kept and the response
// body is dropped. ExecuteRequest's error is returned as is, so a refused status reaches callers
// as the HttpError the tests check.
Error RestClient::SendJson(const std::string& method, const std::string& url,
                           std::string body) const {
  RestRequest request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  request.content_type = "application/json";
  auto response = ExecuteRequest(request);
  return response.ok() ? Error() : response.error();
}

Error RestClient::PutViews(const std::string& bucket, const std::vector<value::DDoc>& ddocs) const {
  // The host is looked up once, before the loop. A missing views service therefore fails even for
  // an empty list, and so does any other lookup error.
  auto views = ViewsHost();
  if (!views.ok()) return views.error();
  for (const auto& ddoc : ddocs) {
    std::string_view id = ddoc.Id;
    const std::string base = *views + "/norVelle/" + utils::PathEscape(bucket) + "/";
    // Rejects ids without the prefix, such as "../../pools", and the bare prefix "_design/",
    // before this document is sent. Earlier documents in the list have already been PUT by then.
    if (id.substr(0, kDesignPrefix.size()) != kDesignPrefix || id.size() == kDesignPrefix.size()) {
      return MakeError<RestClientError>("PUT",
                                        utils::RedactUrlText(base) + utils::PathEscape(ddoc.Id),
                                        utils::NewError("design document id `" + ddoc.Id +
                                                        "` is not of the form _design/<name>"));
    }
    // "_design/dd" becomes <views host>/norVelle/<escaped bucket>/_design/dd, with only "dd"
    // passed through PathEscape.
    const std::string url =
        base + std::string(kDesignPrefix) + utils::PathEscape(id.substr(kDesignPrefix.size()));
    // The body is the Views value alone; Id and Rev are not part of it.
    auto body = PassThroughJson(ddoc.Views);
    if (!body.ok())
      return MakeError<RestClientError>("PUT", utils::RedactUrlText(url), body.error());
    // The first failing PUT ends the loop, and documents already written stay on the server.
    if (Error err = SendJson("PUT", url, std::move(body).value())) return err;
  }
  return Error();
}

Error RestClient::PostGSI(const std::shared_ptr<value::GSIIndexes>& definitions,
                          const std::string& bucket) const {
  // A null pointer or a null Result means nothing was backed up, so this succeeds without looking
  // the indexer up.
  if (!definitions || definitions->Result.is_null()) return Error();
  auto indexer = IndexerHost();
  if (!indexer.ok()) return indexer.error();
  // This check comes after the host lookup, so a missing indexer fails even when the metadata has
  // nothing to restore.
  if (!HasIndexDefinitions(definitions->Result)) return Error();
  const std::string url = *indexer + "/restoreIndexMetadata?bucket=" + utils::QueryEscape(bucket);
  auto body = PassThroughJson(definitions->Result);
  if (!body.ok())
    return MakeError<RestClientError>("POST", utils::RedactUrlText(url), body.error());
  return SendJson("POST", url, std::move(body).value());
}

Error RestClient::PostFullTextIndexes(const std::vector<value::FullTextIndex>& indexes) const {
  // An empty list returns before the host lookup, unlike PutViews, so it succeeds even with no
  // full-text service.
  if (indexes.empty()) return Error();
  auto fts = FullTextHost();
  if (!fts.ok()) return fts.error();
  for (const auto& index : indexes) {
    const std::string url =
        *fts + "/api/index/" + utils::PathEscape(index.Name) + "?prevIndexUUID=*";
    // Encoded with value::Marshal from the index struct itself, not passed through like the views
    // and index metadata.
    auto body = value::Marshal(index);
    if (!body.ok())
      return MakeError<RestClientError>("PUT", utils::RedactUrlText(url), body.error());
    if (Error err = SendJson("PUT", url, std::move(body).value())) return err;
  }
  return Error();
}

Result<std::vector<value::DDoc>> RestClient::GetViews(const std::string& bucket) const {
  auto views = ViewsHost();
  if (!views.ok()) {
    // A views service that no node runs reads as no design documents, so a backup of such a
    // cluster goes on. Any other lookup error is returned.
    if (IsServiceMissing(views.error())) return std::vector<value::DDoc>();
    return views.error();
  }
  const std::string url = *views + "/pools/default/buckets/" + utils::PathEscape(bucket) + "/ddocs";
  auto response = ExecuteGet(url);
  if (!response.ok()) return response.error();
  ViewsAnswer answer;
  if (Error err = nvjson::DecodeRecord(response->body, &answer)) {
    return MakeError<RestClientError>("GET", utils::RedactUrlText(url), err);
  }
  std::vector<value::DDoc> out;
  out.reserve(answer.rows.size());
  for (auto& row : answer.rows) {
    // Each row's id, rev and json body fill the DDoc in member order, moved out of the decoded
    // answer.
    out.push_back(value::DDoc{std::move(row.doc.meta.id), std::move(row.doc.meta.rev),
                              std::move(row.doc.json)});
  }
  return out;
}

Result<std::shared_ptr<value::GSIIndexes>> RestClient::GetGSI(const std::string& bucket) const {
  auto indexer = IndexerHost();
  if (!indexer.ok()) {
    // No indexer gives a null pointer rather than an empty object, and PostGSI takes a null
    // pointer as nothing to restore.
    if (IsServiceMissing(indexer.error())) return std::shared_ptr<value::GSIIndexes>();
    return indexer.error();
  }
  const std::string url = *indexer + "/getIndexMetadata?bucket=" + utils::QueryEscape(bucket);
  auto response = ExecuteGet(url);
  if (!response.ok()) return response.error();
  auto indexes = std::make_shared<value::GSIIndexes>();
  if (Error err = nvjson::DecodeRecord(response->body, indexes.get())) {
    return MakeError<RestClientError>("GET", utils::RedactUrlText(url), err);
  }
  return indexes;
}

Result<std::vector<value::FullTextIndex>> RestClient::FullTextIndexes(
    const std::string& bucket) const {
  auto fts = FullTextHost();
  if (!fts.ok()) {
    if (IsServiceMissing(fts.error())) return std::vector<value::FullTextIndex>();
    return fts.error();
  }
  // This endpoint lists the indexes of every bucket, and the loop below keeps only this bucket's.
  const std::string url = *fts + "/api/index";
  auto response = ExecuteGet(url);
  if (!response.ok()) return response.error();
  FullTextAnswer answer;
  if (Error err = nvjson::DecodeRecord(response->body, &answer)) {
    return MakeError<RestClientError>("GET", utils::RedactUrlText(url), err);
  }
  std::vector<value::FullTextIndex> out;
  for (auto& [name, index] : answer.indexDefs.indexDefs) {
    // Both tests are exact string matches. An index on this bucket whose source type is "files" is
    // dropped, and so is a "norvelle" index on another bucket.
    if (index.SourceType == "norvelle" && index.SourceName == bucket)
      out.push_back(std::move(index));
  }
  return out;
}

}  // namespace backup::norvelle
