#include "backup/jsondata/sample_importer.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/utils/temp_dir_for_test.h"
#include "nvjson/encoder.h"

namespace backup::jsondata {
namespace {

// `inner` inside `depth` arrays.
std::string InArrays(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// What `read` makes of a sample folder holding only `file` in its design documents
// folder, or the error of listing or reading it, as "<message>" with the folder's path,
// which differs from run to run, as "PATH".
template <class Read>
std::string ReadDefinitions(const std::string& file, const std::string& content, Read read) {
  utils::TempDir dir;
  dir.Write("set/design_docs/" + file, content);
  const std::string set = dir.path().string() + "/set";
  auto importer = CreateJsonSampleImporter(set, 0, 0);
  std::string got = importer.ok() ? read(**importer) : "<" + importer.error().Message() + ">";
  for (size_t at = got.find(set); at != std::string::npos; at = got.find(set)) {
    got.replace(at, set.size(), "PATH");
  }
  return got;
}

// The design document bodies of a sample folder holding `ddoc` as its one design
// document, encoded as the cluster gets them; or the error of reading them.
std::string Bodies(const std::string& ddoc) {
  return ReadDefinitions("d.json", ddoc, [](JsonSampleImporter& importer) {
    auto views = importer.Views();
    if (!views.ok()) return "<" + views.error().Message() + ">";
    std::string out;
    for (const auto& ddoc : *views) {
      nvjson::EncodeOptions options;
      options.keep_number_text = true;
      auto text = nvjson::Encode(ddoc.Views, options);
      out += ddoc.Id + " " + (text.ok() ? *text : "<" + text.error().Message() + ">");
    }
    return out;
  });
}

// What a design document becomes, up to the depth bound; one level more is refused
// by name before anything is decoded.
TEST(SampleImporterTest, DesignDocumentsWithinTheDepthBound) {
  const size_t bound = JsonSampleImporter::kMaxDefinitionDepth;
  struct Case {
    std::string ddoc;
    std::string want;
  } cases[] = {
      {"{\"_id\":\"_design/a\",\"language\":\"javascript\",\"views\":{\"v\":{\"map\":\"f<&>\","
       "\"n\":1.50,\"b\":[1e2, {\"z\":0,\"y\":1}]}}}",
       "_design/a "
       "{\"views\":{\"v\":{\"b\":[1e2,{\"y\":1,\"z\":0}],\"map\":\"f\\u003c\\u0026\\u003e\","
       "\"n\":1.50}}}"},
      // A repeated member keeps its last value; the language is dropped without spatial.
      {"{\"_ID\":\"_design/b\",\"views\":{\"x\":1},\"views\":{\"x\":2},\"language\":\"js\"}",
       "_design/b {\"views\":{\"x\":2}}"},
      {"{\"_id\":\"_design/c\",\"language\":\"js\",\"views\":{},\"spatial\":{\"p\":1.0}}",
       "_design/c {\"id\":\"_design/c\",\"language\":\"js\",\"spatial\":{\"p\":1.0}}"},
      // Null is a design document without an id or views.
      {"null", " {\"views\":null}"},
      // The document itself is level 1.
      {"{\"_id\":\"_design/d\",\"views\":" + InArrays(bound - 1, "7") + "}",
       "_design/d {\"views\":" + InArrays(bound - 1, "7") + "}"},
      {"{\"_id\":\"_design/e\",\"views\":" + InArrays(bound, "7") + "}",
       "<design document PATH/design_docs/d.json is nested deeper than " + std::to_string(bound) +
           " levels>"},
      {"{\"_id\":\"_design/f\",\"spatial\":" + InArrays(10'000'000, "") + "}",
       "<design document PATH/design_docs/d.json is nested deeper than " + std::to_string(bound) +
           " levels>"},
      // Text that is not JSON fails as it did, however deep it would have gone.
      {"{\"_id\":\"_design/g\",\"views\":[[[}",
       "<invalid character '}' looking for beginning of value>"},
      {"[1]", "<json: cannot unmarshal array into value of type jsondata.designDoc>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Bodies(c.ddoc), c.want) << c.ddoc.substr(0, 80);
}

// The statements of a sample folder whose index file is `indexes`, or the error of
// reading them.
std::string Statements(const std::string& indexes) {
  return ReadDefinitions("indexes.json", indexes, [](JsonSampleImporter& importer) {
    auto queries = importer.Queries();
    if (!queries.ok()) return "<" + queries.error().Message() + ">";
    std::string out;
    for (const auto& q : *queries) out += "[" + q.Statement + "|" + q.Args + "]";
    return out;
  });
}

// The index file is held to the design documents' depth bound, with the same refusal.
TEST(SampleImporterTest, IndexFilesWithinTheDepthBound) {
  const size_t bound = JsonSampleImporter::kMaxDefinitionDepth;
  struct Case {
    std::string indexes;
    std::string want;
  } cases[] = {
      {"{\"statements\":[{\"statement\":\"CREATE\",\"args\":\"x\"},null,{\"ARGS\":\"y\"}]}",
       "[CREATE|x][|][|y]"},
      {"null", ""},
      // Members other than the statements may nest up to the bound, the file being level 1.
      {"{\"other\":" + InArrays(bound - 1, "7") + ",\"statements\":[{\"statement\":\"S\"}]}",
       "[S|]"},
      {"{\"other\":" + InArrays(bound, "7") + ",\"statements\":[]}",
       "<index file PATH/design_docs/indexes.json is nested deeper than " + std::to_string(bound) +
           " levels>"},
      {"{\"statements\":[" + InArrays(bound - 1, "") + "]}",
       "<index file PATH/design_docs/indexes.json is nested deeper than " + std::to_string(bound) +
           " levels>"},
      {"{\"statements\":" + InArrays(1'000'000, "") + "}",
       "<index file PATH/design_docs/indexes.json is nested deeper than " + std::to_string(bound) +
           " levels>"},
      {"{\"statements\":[[[}", "<invalid character '}' looking for beginning of value>"},
      {"{\"statements\":{}}",
       "<json: cannot unmarshal object into field statements of type []value.ZQLQuery>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Statements(c.indexes), c.want) << c.indexes.substr(0, 80);
  }
}

}  // namespace
}  // namespace backup::jsondata
