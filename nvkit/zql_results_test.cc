/*
 * Tests ZqlResults through a helper that wraps JSON texts as raw rows with fixed ids, a fixed
 * endpoint and a result count equal to the row count. The cases cover iteration into both kinds of
 * target, refusal of meta-data until the results are closed, a decoding error stopping every later
 * read, and NextBytes and One, including an empty answer and an unparsable one.
 */
#include "nvkit/zql_results.h"

#include <gtest/gtest.h>

#include "nvkit/errors.h"

namespace nvkit {
namespace {

struct Row {
  std::string name;
  int n = 0;
};
// The member table for Row, used when IntoRecord decodes a row into a Row. The "n" member must be
// a number for decoding to succeed.
const nvjson::Fields<Row>& JsonFields(const Row*) {
  static const nvjson::Fields<Row> fields{nvjson::Field("name", &Row::name),
                                          nvjson::Field("n", &Row::n)};
  return fields;
}

ZqlResults Make(std::vector<std::string> rows) {
  std::vector<nvjson::RawValue> raw;
  for (auto& r : rows) raw.push_back({std::move(r)});
  QueryResultMetrics metrics;
  metrics.ResultCount = raw.size();
  return ZqlResults(std::move(raw), "req-1", "ctx-1", metrics, "127.0.0.1:8093");
}

TEST(ZqlResultsTest, IteratesRows) {
  ZqlResults results = Make({R"({"name":"a","n":1})", R"({"name":"b","n":2})"});
  EXPECT_EQ(results.SourceEndpoint(), "127.0.0.1:8093");
  Row row;
  ASSERT_TRUE(results.Next(IntoRecord(&row)));
  EXPECT_EQ(row.name, "a");
  nvjson::Value value;
  ASSERT_TRUE(results.Next(&value));
  EXPECT_EQ(value.Find("n")->as_double(), 2);
  EXPECT_FALSE(results.closed());
  // Reading past the last row closes the results; the last successful Next does not.
  EXPECT_FALSE(results.Next(&value));
  EXPECT_TRUE(results.closed());
  // An Error converts to false when it holds nothing, so this asserts that Close reports no
  // decoding error.
  EXPECT_FALSE(results.Close());
}

TEST(ZqlResultsTest, MetaDataOnlyOnceClosed) {
  ZqlResults results = Make({"1"});
  for (const Error& err : {results.RequestId().error(), results.ClientContextId().error(),
                           results.Metrics().error()}) {
    EXPECT_TRUE(err == ErrResultsNotClosed());
    EXPECT_EQ(err.Message(), "Result must be closed before accessing meta-data");
  }
  EXPECT_FALSE(results.Close());
  EXPECT_EQ(*results.RequestId(), "req-1");
  EXPECT_EQ(*results.ClientContextId(), "ctx-1");
  EXPECT_EQ(results.Metrics()->ResultCount, 1u);
}

TEST(ZqlResultsTest, DecodingErrorStopsIteration) {
  ZqlResults results = Make({R"({"n":"text"})", R"({"n":2})"});
  Row row;
  // The first row's "n" is a string while Row::n is an int, so decoding fails, and the valid
  // second row is never reached.
  EXPECT_FALSE(results.Next(IntoRecord(&row)));
  EXPECT_FALSE(results.Next(IntoRecord(&row)));
  EXPECT_FALSE(results.NextBytes());
  Error err = results.Close();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cannot unmarshal string"), std::string::npos) << err.Message();
}

TEST(ZqlResultsTest, NextBytesAndOne) {
  ZqlResults results = Make({"[1]", "{}"});
  EXPECT_EQ(results.NextBytes(), "[1]");
  EXPECT_EQ(results.NextBytes(), "{}");
  EXPECT_FALSE(results.NextBytes());
  EXPECT_TRUE(results.closed());

  ZqlResults one = Make({R"({"name":"x"})", R"({"name":"y"})"});
  Row row;
  // One decodes only the first of the two rows and then closes, without rejecting the extra row.
  EXPECT_FALSE(one.One(IntoRecord(&row)));
  EXPECT_EQ(row.name, "x");
  EXPECT_TRUE(one.closed());

  ZqlResults empty = Make({});
  EXPECT_TRUE(empty.One(IntoRecord(&row)) == ErrNoResults());

  ZqlResults bad = Make({"{"});
  // An unparsable row makes One return the decoding error instead of ErrNoResults().
  Error err = bad.One(IntoRecord(&row));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err == ErrNoResults());
}

}  // namespace
}  // namespace nvkit
