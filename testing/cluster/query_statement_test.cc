/*
 * Table tests for ParseQueryStatement. Each case pins the kind, keyspace, index name, key count
 * and deferred flag; a separate check confirms that BUILD strips backquotes from the index names.
 * A list of malformed statements must all parse as invalid.
 */
#include "testing/cluster/query_statement.h"

#include <gtest/gtest.h>

namespace testcluster {
namespace {

using Kind = QueryStatement::Kind;

TEST(QueryStatementTest, IndexStatements) {
  struct Case {
    std::string text;
    Kind kind;
    std::string keyspace;
    std::string index;
    size_t keys;
    bool deferred;
  } cases[] = {
      {"CREATE PRIMARY INDEX `def_primary` ON `travel-sample` WITH {\"defer_build\":true}",
       Kind::kCreatePrimaryIndex, "travel-sample", "def_primary", 0, true},
      {"create primary index on beer", Kind::kCreatePrimaryIndex, "beer", "#primary", 0, false},
      {"CREATE INDEX def_name ON `b`(name, lower(city), `a,b`) WHERE type = \"x\" USING GSI",
       Kind::kCreateIndex, "b", "def_name", 3, false},
      {"CREATE INDEX i ON default:`b`(x) WITH { \"defer_build\" : true }", Kind::kCreateIndex, "b",
       "i", 1, true},
      {"BUILD INDEX ON `b`(`def_primary`, def_name);", Kind::kBuildIndex, "b", "", 2, false},
      {"DROP INDEX `b`.`i`", Kind::kDropIndex, "b", "i", 0, false},
      {"DROP INDEX i ON b", Kind::kDropIndex, "b", "i", 0, false},
      {"DROP PRIMARY INDEX ON b", Kind::kDropIndex, "b", "#primary", 0, false},
      {"SELECT 1", Kind::kSelect, "", "", 0, false},
  };
  for (const auto& c : cases) {
    QueryStatement st = ParseQueryStatement(c.text);
    EXPECT_EQ(st.kind, c.kind) << c.text;
    EXPECT_EQ(st.keyspace, c.keyspace) << c.text;
    EXPECT_EQ(st.index, c.index) << c.text;
    EXPECT_EQ(st.keys.size(), c.keys) << c.text;
    EXPECT_EQ(st.deferred, c.deferred) << c.text;
  }
  // Without the trailing semicolon, the end check still passes.
  QueryStatement build = ParseQueryStatement("BUILD INDEX ON `b`(`def_primary`, def_name)");
  ASSERT_EQ(build.keys.size(), 2u);
  EXPECT_EQ(build.keys[0], "def_primary");
  EXPECT_EQ(build.keys[1], "def_name");
}

TEST(QueryStatementTest, GarbageIsInvalid) {
  // In "CREATE INDEX ON b(x)", ON is read as the index name and the following ON is then missing.
  // Each other entry fails at a different point: no text, no key list, BUILD without ON, an
  // unknown verb, and an unterminated backquote.
  for (const char* text : {"", "CREATE INDEX ON b(x)", "CREATE INDEX i ON b", "BUILD INDEX b",
                           "UPSERT INTO b", "CREATE INDEX i ON `b(x)"}) {
    EXPECT_EQ(ParseQueryStatement(text).kind, Kind::kInvalid) << text;
  }
}

}  // namespace
}  // namespace testcluster
