/*
 * Round-trips the backup value records through Unmarshal and Marshal and compares the written text
 * byte for byte, so any change to member order, escaping or omission shows up here. It also pins
 * which wrong-typed inputs are refused and with which messages.
 */
#include "backup/value/json_forms.h"

#include <gtest/gtest.h>

namespace backup::value {
namespace {

TEST(JsonFormsTest, DDocRoundTrip) {
  // "ID" still fills Id because member names match without regard to case, and "meta" is dropped
  // because DDoc names no such member.
  auto d = Unmarshal<DDoc>(
      R"json({"ID":"_design/dev_a","rev":"1-ab","json":{"views":{"v":{"map":"function(d){emit(d.a<1&&1)}"}},"b":1.0},"meta":{}})json");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Id, "_design/dev_a");
  EXPECT_EQ(d->Rev, "1-ab");
  ASSERT_TRUE(d->Views.is_object());
  auto text = Marshal(*d);
  ASSERT_TRUE(text.ok());
  // Members of the kept value come out sorted, with the encoder's escapes and numbers.
  EXPECT_EQ(
      text.value(),
      R"json({"id":"_design/dev_a","rev":"1-ab","json":{"b":1,"views":{"v":{"map":"function(d){emit(d.a\u003c1\u0026\u00261)}"}}}})json");
  // A default DDoc still writes all three members, with the empty JSON value as null.
  EXPECT_EQ(Marshal(DDoc{}).value(), R"json({"id":"","rev":"","json":null})json");
}

TEST(JsonFormsTest, QueryAndFullText) {
  auto q =
      Unmarshal<ZQLQuery>(R"json({"statement":"CREATE INDEX i ON b(a)","args":"x","other":1})json");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Statement, "CREATE INDEX i ON b(a)");
  EXPECT_EQ(Marshal(*q).value(), R"json({"statement":"CREATE INDEX i ON b(a)","args":"x"})json");

  auto f = Unmarshal<FullTextIndex>(
      R"json({"name":"idx","type":"fulltext-index","sourceName":"b","sourceType":"norvelle","params":{"z":1,"a":[true,null]},"planParams":{"maxPartitionsPerPIndex":171}})json");
  ASSERT_TRUE(f.ok());
  // sourceParams was absent from the input and is written as null, while the keys inside params
  // are reordered a before z.
  EXPECT_EQ(
      Marshal(*f).value(),
      R"json({"name":"idx","params":{"a":[true,null],"z":1},"planParams":{"maxPartitionsPerPIndex":171},"sourceName":"b","sourceParams":null,"sourceType":"norvelle","type":"fulltext-index"})json");
}

TEST(JsonFormsTest, GSIIndexesLeaveOutEmptyFields) {
  EXPECT_EQ(Marshal(GSIIndexes{}).value(), "{}");
  GSIIndexes g;
  g.Version = 3;
  g.Result = nvjson::Value(nvjson::Array{nvjson::Value(1)});
  // Code and Error are empty and so left out, while Version and Result are written.
  EXPECT_EQ(Marshal(g).value(), R"json({"version":3,"result":[1]})json");
  auto back = Unmarshal<GSIIndexes>(R"json({"version":3,"code":"success","result":[1]})json");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Version, 3u);
  EXPECT_EQ(back->Code, "success");
  // A negative version is refused.
  EXPECT_FALSE(Unmarshal<GSIIndexes>(R"json({"version":-1})json").ok());
}

TEST(JsonFormsTest, FailoverLog) {
  FailoverLog log;
  // The uuid is the largest 64-bit unsigned value, and the round trip below checks that it is
  // written and read back exactly.
  log.Log.push_back(std::make_shared<FailoverEntry>(FailoverEntry{0, 18446744073709551615u}));
  log.Log.push_back(std::make_shared<FailoverEntry>(FailoverEntry{100, 7}));
  log.Size = 2;
  auto text = Marshal(log);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      text.value(),
      R"json({"log":[{"seqno":0,"uuid":18446744073709551615},{"seqno":100,"uuid":7}],"size":2})json");
  auto back = Unmarshal<FailoverLog>(text.value());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->Log.size(), 2u);
  EXPECT_EQ(back->Log[0]->uuid, 18446744073709551615u);
  EXPECT_EQ(back->Size, 2);
  // The expected 7 is the uuid of the entry with seqno 100, not of the one with seqno 0.
  EXPECT_EQ(back->GetUUID(150), 7u);
  EXPECT_EQ(Marshal(FailoverEntry{1, 2}).value(), R"json({"seqno":1,"uuid":2})json");
}

TEST(JsonFormsTest, WrongTypesAreRefused) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"json({"id":1})json", "json: cannot unmarshal number into field id of type string"},
      {R"json([])json", "json: cannot unmarshal array into value of type object"},
      {R"json({"rev":true})json", "json: cannot unmarshal bool into field rev of type string"},
  };
  for (const auto& c : cases) {
    auto d = Unmarshal<DDoc>(c.json);
    ASSERT_FALSE(d.ok()) << c.json;
    EXPECT_EQ(d.error().Message(), c.message);
  }
  // Null is an untouched record.
  EXPECT_TRUE(Unmarshal<DDoc>("null").ok());
  // A null member is treated like an absent one and leaves the field at its default.
  EXPECT_TRUE(Unmarshal<DDoc>(R"json({"id":null})json").ok());
  // "log" must be an array and a FailoverEntry's seqno an integer, so an object or a fraction is
  // refused.
  EXPECT_FALSE(Unmarshal<FailoverLog>(R"json({"log":{}})json").ok());
  EXPECT_FALSE(Unmarshal<FailoverEntry>(R"json({"seqno":1.5})json").ok());
}

}  // namespace
}  // namespace backup::value
