/*
 * Turns a listed sample set into what an import needs: fixed bucket settings, a document reader
 * over the set, and the design documents and index statements under its design-documents
 * directory. Views and Queries walk the same file list in listing order. Each first checks that a
 * folder can still be read as it was listed, then splits the files by name: indexes.json feeds
 * Queries and every other file feeds Views. Each definition file passes through RawMembers, which
 * bounds the nesting depth, parses once to check the top-level kind, then streams the object's
 * members as raw text so fields can be picked without regard to case. A design document is rebuilt
 * as new JSON text and parsed back into a value.
 */
#include "backup/jsondata/sample_importer.h"

#include <strings.h>

#include "backup/jsondata/sample_docs_reader.h"
#include "nvjson/byte_source.h"
#include "nvjson/encoder.h"
#include "nvjson/nesting.h"
#include "nvjson/parser.h"
#include "nvjson/scanner.h"
#include "nvjson/stream_decoder.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {
namespace {

// The sizes must match first, so "_id" never matches "_idx"; strncasecmp then compares exactly
// that many bytes, so "_ID" matches "_id".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// What a definition file of a sample set is decoded into: `type` as a type error
// names it, `noun` as a refusal names the file.
struct DefinitionKind {
  const char* type;
  const char* noun;
};
constexpr DefinitionKind kDesignDoc{"jsondata.designDoc", "design document"};
constexpr DefinitionKind kIndexFile{"jsondata.indexFile", "index file"};

// The members of a JSON object as raw text, in file order; none for null.
// Member names are matched the way records are decoded: without regard to case.
struct RawMember {
  std::string name;
  std::string raw;
};

// Every definition file passes through here first. Decoding builds a tree node per
// value, and a level of nesting costs more than its two bytes of text: the depth is
// bounded before anything is built.
utils::Result<std::vector<RawMember>> RawMembers(std::string_view text, const DefinitionKind& kind,
                                                 const std::string& path) {
  // A failure that is not a NestingError, such as a syntax error, is returned unchanged, so "[[[}"
  // reports its own invalid-character message rather than the depth refusal.
  if (utils::Error e = nvjson::ValidateNesting(text, JsonSampleImporter::kMaxDefinitionDepth)) {
    if (e.As<nvjson::NestingError>() == nullptr) return e;
    return utils::NewError(std::string(kind.noun) + " " + path + " is nested deeper than " +
                           std::to_string(JsonSampleImporter::kMaxDefinitionDepth) + " levels");
  }
  // A full parse checks that the text is valid and finds its top-level kind; a null file yields no
  // members, so every field keeps its default.
  nvjson::Value whole;
  if (utils::Error e = nvjson::Parse(text, &whole)) return e;
  if (whole.is_null()) return std::vector<RawMember>();
  // For example, "[1]" as a design document fails with a type error that names jsondata.designDoc.
  if (!whole.is_object()) {
    return utils::MakeError<nvjson::TypeError>(nvjson::Value::KindName(whole.kind()), kind.type,
                                               "");
  }
  // The text is decoded a second time as a token stream: the first token is the opening brace, and
  // then each name token is followed by its whole value kept as raw text. Repeated names all
  // appear, in file order.
  nvjson::StringSource source(text);
  nvjson::StreamDecoder decoder(&source);
  std::vector<RawMember> members;
  if (auto open = decoder.NextToken(); !open.ok()) return open.error();
  while (decoder.More()) {
    auto name = decoder.NextToken();
    if (!name.ok()) return name.error();
    auto raw = decoder.NextValue();
    if (!raw.ok()) return raw.error();
    members.push_back({name->name, std::string(*raw)});
  }
  return members;
}

// Decodes a text member: null leaves `out` alone, anything else but a text fails.
utils::Error DecodeText(const RawMember& m, const std::string& field, std::string* out) {
  auto v = nvjson::Parse(m.raw);
  if (!v.ok()) return v.error();
  if (v->is_null()) return {};
  if (!v->is_string()) {
    return utils::MakeError<nvjson::TypeError>(nvjson::Value::KindName(v->kind()), "string", field);
  }
  *out = v->as_string();
  return {};
}

// views and spatial stay raw text and are unset only when absent, so a spatial member that is
// present, even as null, still selects the spatial body.
struct DesignDocFile {
  std::string id;
  std::string language;
  std::optional<std::string> views;
  std::optional<std::string> spatial;
};

utils::Result<DesignDocFile> DecodeDesignDoc(std::string_view text, const std::string& path) {
  auto members = RawMembers(text, kDesignDoc, path);
  if (!members.ok()) return members.error();
  DesignDocFile ddoc;
  for (const RawMember& m : *members) {
    // Unknown members are skipped, and a repeated member overwrites the earlier one: two views
    // members keep the second.
    if (EqualFold(m.name, "_id")) {
      if (utils::Error e = DecodeText(m, "_id", &ddoc.id)) return e;
    } else if (EqualFold(m.name, "language")) {
      if (utils::Error e = DecodeText(m, "language", &ddoc.language)) return e;
    } else if (EqualFold(m.name, "views")) {
      ddoc.views = m.raw;
    } else if (EqualFold(m.name, "spatial")) {
      ddoc.spatial = m.raw;
    }
  }
  return ddoc;
}

// A raw member value as the encoder writes it: compacted, HTML characters escaped.
void AppendRaw(std::string* out, const std::optional<std::string>& raw) {
  // An absent member is written as null.
  if (!raw) {
    *out += "null";
    return;
  }
  if (nvjson::Compact(*raw, out, true)) *out += "null";
}

// With spatial set, the body carries id, language and spatial, and views is dropped. Otherwise it
// holds only views, so language is dropped: {"_id":"_design/b","views":{"x":2},"language":"js"}
// gives {"views":{"x":2}}.
std::string DesignDocBody(const DesignDocFile& ddoc) {
  std::string body;
  if (ddoc.spatial) {
    body += "{\"id\":";
    nvjson::AppendQuoted(&body, ddoc.id);
    body += ",\"language\":";
    nvjson::AppendQuoted(&body, ddoc.language);
    body += ",\"spatial\":";
    AppendRaw(&body, ddoc.spatial);
    body += "}";
  } else {
    body += "{\"views\":";
    AppendRaw(&body, ddoc.views);
    body += "}";
  }
  return body;
}

// Appends one ZQLQuery per element of each statements member, in order. A null element gives an
// empty query. Within an element only statement and args are read, without regard to case, and
// null values leave them empty. For example, [{"statement":"CREATE","args":"x"},null,{"ARGS":"y"}]
// gives CREATE|x, an empty query, then |y.
utils::Error DecodeStatements(std::string_view text, const std::string& path,
                              std::vector<value::ZQLQuery>* out) {
  auto members = RawMembers(text, kIndexFile, path);
  if (!members.ok()) return members.error();
  for (const RawMember& m : *members) {
    // The loop does not stop at the first match, so each statements member in the file adds its
    // queries.
    if (!EqualFold(m.name, "statements")) continue;
    auto list = nvjson::Parse(m.raw);
    if (!list.ok()) return list.error();
    // A null list adds nothing.
    if (list->is_null()) continue;
    if (!list->is_array()) {
      return utils::MakeError<nvjson::TypeError>(nvjson::Value::KindName(list->kind()),
                                                 "[]value.ZQLQuery", "statements");
    }
    for (const nvjson::Value& element : list->as_array()) {
      value::ZQLQuery query;
      if (element.is_object()) {
        for (const nvjson::Member& field : element.as_object()) {
          std::string* target = EqualFold(field.name, "statement") ? &query.Statement
                                : EqualFold(field.name, "args")    ? &query.Args
                                                                   : nullptr;
          if (target == nullptr || field.value.is_null()) continue;
          if (!field.value.is_string()) {
            // The error names the field as statements.statement or statements.args.
            return utils::MakeError<nvjson::TypeError>(
                nvjson::Value::KindName(field.value.kind()), "string",
                "statements." + std::string(target == &query.Statement ? "statement" : "args"));
          }
          *target = field.value.as_string();
        }
      } else if (!element.is_null()) {
        return utils::MakeError<nvjson::TypeError>(nvjson::Value::KindName(element.kind()),
                                                   "value.ZQLQuery", "statements");
      }
      out->push_back(std::move(query));
    }
  }
  return {};
}

// A folder of design documents whose files cannot be read as they were
// listed fails the step, as a design document that cannot be read does.
utils::Error FolderUnread(const SamplesFile& file) {
  // Files pass; a folder's Enter error goes through nvlog::Error and ends the caller's walk.
  if (!file.IsDir()) return utils::Error();
  if (utils::Error e = file.Enter()) return nvlog::Error(e);
  return utils::Error();
}

}  // namespace

utils::Result<std::unique_ptr<JsonSampleImporter>> CreateJsonSampleImporter(const std::string& path,
                                                                            uint64_t limit_docs,
                                                                            uint64_t skip_docs) {
  // Entries that could not be listed and will not be read are logged once here. The reader becomes
  // shared, because DocsReader passes it to each document reader it makes.
  auto listing = OpenSamplesReader(path);
  if (!listing.ok()) return listing.error();
  (*listing)->LogUnvisited();
  return std::make_unique<JsonSampleImporter>(path, limit_docs, skip_docs,
                                              std::shared_ptr<SamplesReader>(std::move(*listing)));
}

utils::Result<std::shared_ptr<value::BucketSettings>> JsonSampleImporter::BucketSettings(
    const std::string& bucket, const std::string& uuid) {
  // Only the name and uuid come from the caller; every other setting is a constant.
  auto settings = std::make_shared<value::BucketSettings>();
  settings->Name = bucket;
  settings->UUID = uuid;
  settings->BucketType = "durabin";
  settings->ReplicaNumber = 1;
  settings->ThreadsNumber = 3;
  settings->EvictionPolicy = "valueOnly";
  settings->RAMQuota = 250;
  return settings;
}

std::unique_ptr<JSONReaderBase> JsonSampleImporter::DocsReader() {
  // Each call makes a new reader over the same listing, with the importer's limit and skip counts.
  return std::make_unique<SampleDocsReader>(sample_, limit_docs_, skip_docs_);
}

utils::Result<std::vector<value::DDoc>> JsonSampleImporter::Views() {
  std::vector<value::DDoc> ddocs;
  // Without a design-documents directory there are no views. Otherwise the first failure ends the
  // walk and no design documents are returned.
  if (!sample_->HasDDocsPath) return ddocs;
  for (const auto& file : sample_->Files) {
    if (!sample_->InDDocs(*file)) continue;
    if (utils::Error e = FolderUnread(*file)) return e;
    // A folder is visited only for the check above. indexes.json is matched by its last path
    // element at any depth and is left to Queries.
    if (file->IsDir() || LastPathElement(file->Path()) == "indexes.json") continue;
    nvlog::Log("Reading view definitions from %s", file->Path());
    auto content = file->ReadFile();
    if (!content.ok()) return nvlog::Error(content.error());
    auto ddoc = DecodeDesignDoc(*content, file->Path());
    if (!ddoc.ok()) return ddoc.error();
    // The body is a JSON object, not a text: the cluster takes it as the
    // design document itself, numbers digit for digit.
    auto body = nvjson::Parse(DesignDocBody(*ddoc));
    if (!body.ok()) return body.error();
    // The id comes from _id and is empty when the file had none, as with a null file.
    ddocs.push_back(value::DDoc{ddoc->id, "", std::move(*body)});
  }
  return ddocs;
}

utils::Result<std::vector<value::ZQLQuery>> JsonSampleImporter::Queries() {
  std::vector<value::ZQLQuery> queries;
  // Walks the same files as Views but reads only files named indexes.json, and gathers their
  // statements into one list in listing order; decoding errors here also go through nvlog::Error.
  if (!sample_->HasDDocsPath) return queries;
  for (const auto& file : sample_->Files) {
    if (!sample_->InDDocs(*file)) continue;
    if (utils::Error e = FolderUnread(*file)) return e;
    if (file->IsDir() || LastPathElement(file->Path()) != "indexes.json") continue;
    nvlog::Log("Reading index definitions from %s", file->Path());
    auto content = file->ReadFile();
    if (!content.ok()) return nvlog::Error(content.error());
    if (utils::Error e = DecodeStatements(*content, file->Path(), &queries)) return nvlog::Error(e);
  }
  return queries;
}

}  // namespace backup::jsondata
