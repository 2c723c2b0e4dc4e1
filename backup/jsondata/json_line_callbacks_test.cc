/*
 * Tests that JsonLineCallbacks writes one value per line, joined by line feeds with none after the
 * last. In errors-file mode any value is accepted: one that parses is compacted and one that does
 * not is written byte for byte. In export mode only objects and null pass: field order is kept,
 * or, with a key field, fields are sorted and re-encoded.
 */
#include "backup/jsondata/json_line_callbacks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::jsondata {
namespace {

using utils::ReadAll;

// Creates the callbacks on a temporary file, feeds each pair as a mutation with fixed metadata and
// no read-ahead share, closes, and returns the file as read before the directory goes away.
std::string Write(const std::string& include_key, bool allow_non_json,
                  const std::vector<std::pair<std::string, std::string>>& docs) {
  utils::TempDir dir;
  auto path = (dir.path() / "out.json").string();
  auto cb = CreateJsonLineCallbacks(path, include_key, allow_non_json);
  EXPECT_TRUE(cb.ok());
  for (const auto& [key, value] : docs) {
    EXPECT_TRUE((*cb)->Mutation(1, 2, 3, 4, 5, 6, 7, 8, key, value, {}).ok());
  }
  EXPECT_TRUE((*cb)->Close().ok());
  return ReadAll(path);
}

TEST(JsonLineCallbacksTest, ErrorsFileMode) {
  // The valid object is compacted, the broken one keeps its own trailing line feed so a blank line
  // follows it, and the string is kept as it came.
  EXPECT_EQ(Write("", true, {{"", "{ \"a\" : [1, 2] }\n"}, {"", "{bad\n"}, {"", "\"<x>\""}}),
            "{\"a\":[1,2]}\n{bad\n\n\"<x>\"");
  // No documents give an empty file.
  EXPECT_EQ(Write("", true, {}), "");
}

TEST(JsonLineCallbacksTest, ExportMode) {
  nvlog::LogCapture logs;
  // The array and the plain text are skipped with a warning, null passes, fields stay in stored
  // order, and 2^53 + 1 keeps every digit.
  EXPECT_EQ(Write("", false,
                  {{"k1", "{\"b\": 1, \"a\": 2}"},
                   {"k2", "[1]"},
                   {"k3", "null"},
                   {"k4", "nope"},
                   {"k5", "{\"n\": 9007199254740993}"}}),
            "{\"b\":1,\"a\":2}\nnull\n{\"n\":9007199254740993}");
  EXPECT_TRUE(logs.Contains("Value of key `k2` is not valid json, skipping"));
  EXPECT_TRUE(logs.Contains("Value of key `k4` is not valid json, skipping"));
}

TEST(JsonLineCallbacksTest, ExportWithIncludeKey) {
  nvlog::LogCapture logs;
  EXPECT_EQ(Write("id", false,
                  {{"k1", "{\"b\": 1, \"a\": 2}"},
                   {"k3", "null"},
                   {"k5", "{\"n\": 9007199254740993, \"id\": 0, \"s\": \"<&>\"}"}}),
            "{\"a\":2,\"b\":1,\"id\":\"k1\"}\n"
            "{\"id\":\"k5\",\"n\":9007199254740993,\"s\":\"\\u003c\\u0026\\u003e\"}");
  EXPECT_TRUE(logs.Contains("Value of key `k3` is not valid json, skipping"));
}

}  // namespace
}  // namespace backup::jsondata
