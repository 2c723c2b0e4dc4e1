/*
 * Tests DecodeRecord and EncodeRecord, which map JSON objects onto structs through the Fields
 * table that each struct's JsonFields overload returns. Decoding matches member names exactly
 * first, then by case folding, and skips unknown members. On a type error it keeps decoding the
 * other members and reports the first mismatch by its member path; a syntax error fails the whole
 * text before anything is assigned. Encoding writes members in table order, leaves out kOmitEmpty
 * members that are empty, and writes kQuoted members as strings.
 */
#include "nvjson/record.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nvjson {
namespace {

struct Threshold {
  // RawValue members keep their JSON text unparsed; the size member stays empty when the document
  // lacks it.
  RawValue percentage;
  RawValue size;
};
// The pointer parameter is unnamed, so it only picks this overload for the record type; the static
// table is built on the first call and shared by every later one.
const Fields<Threshold>& JsonFields(const Threshold*) {
  static const Fields<Threshold> f{Field("percentage", &Threshold::percentage),
                                   Field("size", &Threshold::size)};
  return f;
}

struct Quota {
  int64_t raw_ram = 0;
};
const Fields<Quota>& JsonFields(const Quota*) {
  static const Fields<Quota> f{Field("rawRAM", &Quota::raw_ram)};
  return f;
}

struct Bucket {
  std::string name;
  bool replica_index = false;
  int64_t replicas = 0;
  uint16_t port = 0;
  double purge = 0;
  int64_t uptime = 0;
  Quota quota;
  // Keeps the member's text as written, spacing included; a JSON null is kept as the text null,
  // and an empty one encodes as null.
  RawValue ac;
  // Set when the member is present and reset by a JSON null.
  std::optional<Threshold> threshold;
  std::vector<std::string> nodes;
  std::map<std::string, double> stats;
  // Takes any JSON value, but its numbers must still fit a double.
  Value any;
};
const Fields<Bucket>& JsonFields(const Bucket*) {
  static const Fields<Bucket> f{
      Field("name", &Bucket::name),
      Field("replicaIndex", &Bucket::replica_index),
      Field("replicaNumber", &Bucket::replicas),
      Field("port", &Bucket::port),
      Field("purgeInterval", &Bucket::purge),
      Field("uptime", &Bucket::uptime, kQuoted),
      Field("quota", &Bucket::quota),
      Field("autoCompactionSettings", &Bucket::ac),
      Field("threshold", &Bucket::threshold),
      Field("nodes", &Bucket::nodes),
      Field("stats", &Bucket::stats),
      Field("any", &Bucket::any),
  };
  return f;
}

TEST(RecordTest, DecodesMembersByNameWithoutRegardToCase) {
  Bucket b;
  // The keys differ in case from the table, and quota's extra x and the nested unknown member are
  // skipped without error.
  Error e = DecodeRecord(R"({
      "NAME": "beer", "replicaindex": true, "replicaNumber": 2, "port": 11210,
      "purgeInterval": 3.5, "uptime": "12", "quota": {"RAWram": 104857600, "x": 1},
      "autoCompactionSettings": { "a" : [1, 2.50] }, "threshold": {"percentage": 30},
      "nodes": ["a", "b"], "stats": {"x": 1.5}, "any": {"k": [null]}, "unknown": {"deep": [1]}
    })",
                         &b);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(b.name, "beer");
  EXPECT_TRUE(b.replica_index);
  EXPECT_EQ(b.replicas, 2);
  EXPECT_EQ(b.port, 11210);
  EXPECT_EQ(b.purge, 3.5);
  EXPECT_EQ(b.uptime, 12);
  EXPECT_EQ(b.quota.raw_ram, 104857600);
  // The raw text runs from the start of the value to its end, unchanged.
  EXPECT_EQ(b.ac.text, R"({ "a" : [1, 2.50] })");
  ASSERT_TRUE(b.threshold.has_value());
  EXPECT_EQ(b.threshold->percentage.text, "30");
  EXPECT_TRUE(b.threshold->size.empty());
  EXPECT_EQ(b.nodes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.stats.at("x"), 1.5);
  EXPECT_EQ(b.any.Find("k")->as_array().size(), 1u);
}

TEST(RecordTest, ExactNameWinsOverFoldedAndLastRepeatWins) {
  struct Two {
    int64_t lower = 0;
    int64_t upper = 0;
  };
  // Declared through a local table: names differing only in case.
  static const Fields<Two> fields{Field("aa", &Two::lower), Field("AA", &Two::upper)};
  // An exact match wins even when another entry folds to the same name.
  EXPECT_EQ(fields.Lookup("AA")->name, "AA");
  EXPECT_EQ(fields.Lookup("aa")->name, "aa");
  // With no exact match, the folded name finds the entry aa.
  EXPECT_EQ(fields.Lookup("Aa")->name, "aa");
  EXPECT_EQ(fields.Lookup("ab"), nullptr);
}

TEST(RecordTest, KelvinAndLongSFoldLikeTheirLetters) {
  EXPECT_EQ(FoldName("\xE2\x84\xAA"
                     "EY"),
            "key");
  EXPECT_EQ(FoldName("\xC5\xBFize"), "size");
  Bucket b;
  // The first key's value 1 would be a type error for name, so success shows that key matched
  // nothing. nAme and name both land on name, and the later value y is kept.
  ASSERT_FALSE(
      DecodeRecord("{\"na\xE2\x84\xAA"
                   "\":1,\"nAme\":\"x\",\"name\":\"y\"}",
                   &b));
  EXPECT_EQ(b.name, "y");
}

struct TypeCase {
  std::string json;
  std::string message;
};

TEST(RecordTest, WrongTypesAreRefusedNamingTheMember) {
  // Messages name the member by its path (quota.rawRAM, stats.x) and quote the literal when the
  // number is out of range or not an integer.
  const TypeCase cases[] = {
      {R"({"name": 1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"replicaIndex": "true"})",
       "json: cannot unmarshal string into field replicaIndex of type bool"},
      {R"({"replicaNumber": 1.5})",
       "json: cannot unmarshal number 1.5 into field replicaNumber of type int64"},
      {R"({"replicaNumber": 1e3})",
       "json: cannot unmarshal number 1e3 into field replicaNumber of type int64"},
      {R"({"replicaNumber": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field replicaNumber of type int64"},
      {R"({"port": 65536})", "json: cannot unmarshal number 65536 into field port of type uint16"},
      {R"({"port": -1})", "json: cannot unmarshal number -1 into field port of type uint16"},
      {R"({"quota": {"rawRAM": "1"}})",
       "json: cannot unmarshal string into field quota.rawRAM of type int64"},
      {R"({"quota": []})", "json: cannot unmarshal array into field quota of type object"},
      {R"({"nodes": {}})", "json: cannot unmarshal object into field nodes of type []string"},
      {R"({"nodes": ["a", 2]})", "json: cannot unmarshal number into field nodes of type string"},
      {R"({"stats": {"x": "1"}})",
       "json: cannot unmarshal string into field stats.x of type float64"},
      {R"({"purgeInterval": 1e400})",
       "json: cannot unmarshal number 1e400 into field purgeInterval of type float64"},
      {R"({"any": [1e400]})", "json: cannot unmarshal number 1e400 into field any of type float64"},
      {R"({"uptime": 12})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64"},
      {R"({"uptime": "x"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"x\" into int64"},
      {"[]", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    // A fresh Bucket for each case, so no earlier decode affects the next.
    Bucket b;
    Error e = DecodeRecord(c.json, &b);
    ASSERT_TRUE(e) << c.json;
    EXPECT_EQ(e.Message(), c.message) << c.json;
  }
}

TEST(RecordTest, OtherMembersStillDecodeAfterATypeError) {
  Bucket b;
  // port and replicaNumber both have the wrong type, but the error names only port, the first one
  // met, and name is still assigned.
  Error e = DecodeRecord(R"({"port": "x", "name": "n", "replicaNumber": true})", &b);
  ASSERT_TRUE(e);
  EXPECT_NE(e.As<TypeError>(), nullptr);
  EXPECT_EQ(e.Message(), "json: cannot unmarshal string into field port of type uint16");
  EXPECT_EQ(b.name, "n");
}

TEST(RecordTest, SyntaxErrorsComeFirst) {
  Bucket b;
  // The syntax error wins over port's type error, and port keeps its zero because nothing is
  // assigned; empty text is an error too.
  Error e = DecodeRecord(R"({"port": "x", "name": })", &b);
  ASSERT_TRUE(e);
  EXPECT_NE(e.As<SyntaxError>(), nullptr);
  EXPECT_EQ(b.port, 0);
  EXPECT_TRUE(DecodeRecord("", &b));
}

TEST(RecordTest, NullLeavesScalarsAndEmptiesContainers) {
  Bucket b;
  b.name = "keep";
  b.replicas = 3;
  b.nodes = {"x"};
  b.stats["a"] = 1;
  b.threshold.emplace();
  b.any = Value(1);
  // Null leaves strings and integers as they were, but empties vectors and maps, resets optionals,
  // nulls Value and sets RawValue to null.
  ASSERT_FALSE(DecodeRecord(
      R"({"name":null,"replicaNumber":null,"nodes":null,"stats":null,"threshold":null,
          "any":null,"autoCompactionSettings":null,"uptime":null,"quota":null})",
      &b));
  EXPECT_EQ(b.name, "keep");
  EXPECT_EQ(b.replicas, 3);
  EXPECT_TRUE(b.nodes.empty());
  EXPECT_TRUE(b.stats.empty());
  EXPECT_FALSE(b.threshold.has_value());
  EXPECT_TRUE(b.any.is_null());
  EXPECT_EQ(b.ac.text, "null");
  // A top-level null decodes without error and changes no member.
  ASSERT_FALSE(DecodeRecord("null", &b));
  EXPECT_EQ(b.name, "keep");
}

struct Gsi {
  uint64_t version = 0;
  std::string code;
  std::string error;
  RawValue result;
};
const Fields<Gsi>& JsonFields(const Gsi*) {
  // With kOmitEmpty, a zero integer or an empty string or RawValue is left out of the output.
  static const Fields<Gsi> f{
      Field("version", &Gsi::version, kOmitEmpty), Field("code", &Gsi::code, kOmitEmpty),
      Field("error", &Gsi::error, kOmitEmpty), Field("result", &Gsi::result, kOmitEmpty)};
  return f;
}

struct Entry {
  uint64_t seqno = 0;
  uint64_t uuid = 0;
};
const Fields<Entry>& JsonFields(const Entry*) {
  static const Fields<Entry> f{Field("seqno", &Entry::seqno), Field("uuid", &Entry::uuid)};
  return f;
}

struct Log {
  std::vector<std::shared_ptr<Entry>> log;
  int64_t size = 0;
};
const Fields<Log>& JsonFields(const Log*) {
  static const Fields<Log> f{Field("log", &Log::log), Field("size", &Log::size)};
  return f;
}

TEST(RecordTest, EncodesInTableOrderWithOmitEmpty) {
  EXPECT_EQ(*EncodeRecord(Gsi{}), "{}");
  Gsi g{1, "ok", "", RawValue{R"({ "b" : "<x>", "a" : [ 1 ] })"}};
  EXPECT_EQ(*EncodeRecord(g),
            R"({"version":1,"code":"ok","result":{"b":"\u003cx\u003e","a":[1]}})");
  g.result.text = "{bad";
  std::string out = "keep";
  // Raw text that is not JSON makes encoding fail and leaves out untouched.
  EXPECT_TRUE(EncodeRecord(g, &out));
  EXPECT_EQ(out, "keep");

  Log log;
  // The largest uint64 is written digit for digit and read back exactly. The null pointer encodes
  // as null and decodes back as a null pointer.
  log.log.push_back(std::make_shared<Entry>(Entry{0, 18446744073709551615u}));
  log.log.push_back(nullptr);
  log.size = 2;
  EXPECT_EQ(*EncodeRecord(log),
            R"({"log":[{"seqno":0,"uuid":18446744073709551615},null],"size":2})");
  Log back;
  ASSERT_FALSE(DecodeRecord(*EncodeRecord(log), &back));
  ASSERT_EQ(back.log.size(), 2u);
  EXPECT_EQ(back.log[0]->uuid, 18446744073709551615u);
  EXPECT_EQ(back.log[1], nullptr);
}

TEST(RecordTest, QuotedMembersEncodeAsStrings) {
  Bucket b;
  b.uptime = 12;
  // A default Bucket has an empty ac, which encodes as null because ac has no kOmitEmpty.
  std::string out = *EncodeRecord(b);
  EXPECT_NE(out.find(R"("uptime":"12")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("autoCompactionSettings":null)"), std::string::npos) << out;
}

}  // namespace
}  // namespace nvjson
