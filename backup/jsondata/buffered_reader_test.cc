#include "backup/jsondata/buffered_reader.h"

#include <gtest/gtest.h>

#include "backup/jsondata/temp_dir_for_test.h"

namespace backup::jsondata {
namespace {

std::vector<std::string> AllLines(const std::string& path, size_t size, bool* last_ended) {
  auto file = InputFile::Open(path);
  EXPECT_TRUE(file.ok());
  BufferedReader r(file->get(), size);
  std::vector<std::string> lines;
  for (;;) {
    std::string line;
    auto ended = r.ReadLine(&line);
    EXPECT_TRUE(ended.ok());
    if (!line.empty()) lines.push_back(line);
    if (!*ended) {
      *last_ended = line.empty();
      return lines;
    }
  }
}

TEST(BufferedReaderTest, LinesKeepTheirEndingsAcrossBufferSizes) {
  testing::TempDir dir;
  std::string long_line(10000, 'x');
  auto path = dir.Write("f", "a\r\n\n" + long_line + "\nlast");
  for (size_t size : {1, 2, 3, 7, 4096}) {
    bool ended = false;
    auto lines = AllLines(path, size, &ended);
    ASSERT_EQ(lines.size(), 4u) << size;
    EXPECT_EQ(lines[0], "a\r\n");
    EXPECT_EQ(lines[1], "\n");
    EXPECT_EQ(lines[2], long_line + "\n");
    EXPECT_EQ(lines[3], "last");
    EXPECT_FALSE(ended);
  }
}

TEST(BufferedReaderTest, MissingFileNamesThePath) {
  auto file = InputFile::Open("/nonexistent/x.json");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "open /nonexistent/x.json: no such file or directory");
}

}  // namespace
}  // namespace backup::jsondata
