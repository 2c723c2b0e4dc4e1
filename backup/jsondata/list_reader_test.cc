#include "backup/jsondata/list_reader.h"

#include <gtest/gtest.h>

#include "backup/jsondata/reader_test_util.h"
#include "backup/jsondata/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::jsondata {
namespace {

using testing::Bytes;
using testing::DriveAndDrain;

struct ListCase {
  const char* name;
  std::string content;
  uint64_t limit;
  uint64_t skip;
  std::vector<std::string> want;
  bool fails;  // with "expected a JSON list of objects"
};

TEST(ListReaderTest, Table) {
  const std::string big = "{\"s\":\"" + std::string(3000, 'y') + "\"}";
  const std::vector<ListCase> cases = {
      {"empty list", "[]", 0, 0, {}, false},
      {"two empty objects", "[{}, {}]", 0, 0, {"{}", "{}"}, false},
      {"raw bytes kept",
       "[ {\"a\" : 1.50, \"b\":[1, 2]} ,\n\t{\"x\":\"\\u00e9\"} ]",
       0,
       0,
       {"{\"a\" : 1.50, \"b\":[1, 2]}", "{\"x\":\"\\u00e9\"}"},
       false},
      {"non-objects are queued", "[1, \"a\", null]", 0, 0, {"1", "\"a\"", "null"}, false},
      {"big element", "[" + big + "," + big + "]", 0, 0, {big, big}, false},
      {"only an empty object", "{}", 0, 0, {}, false},
      {"one non-empty object", "{\"a\":1}", 0, 0, {}, true},
      {"empty file", "", 0, 0, {}, true},
      {"syntax error after three", "[{},{},{},{x}]", 0, 0, {"{}", "{}", "{}"}, true},
      {"unterminated", "[{}", 0, 0, {"{}"}, true},
      {"skip and limit", "[1,2,3,4,5]", 2, 1, {"2", "3"}, false},
      {"skip everything", "[1,2]", 0, 9, {}, false},
      {"huge skip does not wrap", "[1,2]", 1, UINT64_MAX, {}, false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.Write("in.json", c.content);
    for (size_t chunk : {1, 3, 64 * 1024}) {
      nvlog::testing::LogCapture logs;
      ListReader reader("file://" + path, c.limit, c.skip, chunk);
      auto d = DriveAndDrain(reader);
      EXPECT_EQ(Bytes(d), c.want) << c.name << " chunk " << chunk;
      EXPECT_TRUE(reader.Finished());
      if (c.fails) {
        ASSERT_NE(d.error.As<InvalidJsonFormatError>(), nullptr) << c.name;
        EXPECT_EQ(d.error.Message(), "Input JSON is invalid, expected a JSON list of objects");
      } else {
        EXPECT_TRUE(d.error.ok()) << c.name << ": " << d.error.Message();
      }
    }
  }
}

TEST(ListReaderTest, ObjectFailsAtFirstElementAfterLoggingTheDecoder) {
  testing::TempDir dir;
  auto path = dir.Write("in.json", "{\"a\":1}");
  nvlog::testing::LogCapture logs;
  ListReader reader("file://" + path, 0, 0);
  EXPECT_TRUE(reader.Step().more);  // open
  EXPECT_TRUE(reader.Step().more);  // opening token
  StepResult r = reader.Step();
  EXPECT_FALSE(r.more);
  EXPECT_NE(r.error.As<InvalidJsonFormatError>(), nullptr);
  EXPECT_EQ(logs.Lines().size(), 1u);
  EXPECT_FALSE(reader.Next().has_value());
}

TEST(ListReaderTest, SchemeIsChecked) {
  ListReader reader("s3://bucket/x.json", 0, 0);
  StepResult r = reader.Step();
  EXPECT_FALSE(r.more);
  EXPECT_EQ(r.error.Message(), "Invalid scheme error for `s3://bucket/x.json`, expected file://");
}

}  // namespace
}  // namespace backup::jsondata
