/*
 * Tests line reading over buffers so small that lines and line endings straddle refills, budgeted
 * reads that stop partway through a line, skips that give up at their bound, and the error for a
 * missing file.
 */
#include "backup/jsondata/buffered_reader.h"

#include <gtest/gtest.h>

#include "backup/utils/temp_dir_for_test.h"

namespace backup::jsondata {
namespace {

// Collects every non-empty line; last_ended tells whether the final call came back empty, that is,
// whether the input ended right after a line feed.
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
    if (*ended == LineEnd::kEndOfFile) {
      *last_ended = line.empty();
      return lines;
    }
  }
}

TEST(BufferedReaderTest, LinesKeepTheirEndingsAcrossBufferSizes) {
  utils::TempDir dir;
  std::string long_line(10000, 'x');
  auto path = dir.Write("f", "a\r\n\n" + long_line + "\nlast");
  // Sizes 1 to 7 split the carriage return from its line feed and every line across refills, and
  // the 10000-byte line exceeds even 4096.
  for (size_t size : {1, 2, 3, 7, 4096}) {
    bool ended = false;
    auto lines = AllLines(path, size, &ended);
    ASSERT_EQ(lines.size(), 4u) << size;
    EXPECT_EQ(lines[0], "a\r\n");
    EXPECT_EQ(lines[1], "\n");
    EXPECT_EQ(lines[2], long_line + "\n");
    EXPECT_EQ(lines[3], "last");
    // False: the input ends with "last", which has no line feed.
    EXPECT_FALSE(ended);
  }
}

// A line past its budget is held only up to it; the rest is passed over (and
// shown piece by piece) without being held, and reading goes on after it.
TEST(BufferedReaderTest, LongLineIsHeldUpToItsBudgetAndSkipped) {
  utils::TempDir dir;
  auto path = dir.Write("f", "0123456789\nab\nabc");
  for (size_t size : {1, 3, 4096}) {
    auto file = InputFile::Open(path);
    ASSERT_TRUE(file.ok());
    BufferedReader r(file->get(), size);
    std::string line;
    auto end = r.ReadLine(&line, 4);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, LineEnd::kTooLong) << size;
    EXPECT_EQ(line, "0123");
    uint64_t skipped = 0;
    std::string seen;
    end = r.SkipLine(100, &skipped, [&](std::string_view piece) { seen.append(piece); });
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, LineEnd::kLineFeed);
    // The seven bytes are 456789 and the line feed.
    EXPECT_EQ(skipped, 7u);
    EXPECT_EQ(seen, "456789\n");
    // A line of exactly the budget, line feed included, fits.
    line.clear();
    end = r.ReadLine(&line, 3);
    EXPECT_EQ(*end, LineEnd::kLineFeed);
    EXPECT_EQ(line, "ab\n");
    // So does a last line of exactly the budget without one.
    line.clear();
    end = r.ReadLine(&line, 3);
    EXPECT_EQ(*end, LineEnd::kEndOfFile);
    EXPECT_EQ(line, "abc");
  }
}

TEST(BufferedReaderTest, SkipGivesUpAtItsBound) {
  utils::TempDir dir;
  auto path = dir.Write("f", std::string(50, 'z') + "\nnext\n");
  auto file = InputFile::Open(path);
  ASSERT_TRUE(file.ok());
  BufferedReader r(file->get(), 8);
  uint64_t skipped = 0;
  auto end = r.SkipLine(20, &skipped);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, LineEnd::kTooLong);
  // Through an 8-byte buffer the skip passes pieces of 8, 8 and 4, reaching 20; the next check
  // finds the bound spent.
  EXPECT_EQ(skipped, 20u);
  end = r.SkipLine(1000, &skipped);
  EXPECT_EQ(*end, LineEnd::kLineFeed);
  // The count starts over: the 30 remaining z's and the line feed.
  EXPECT_EQ(skipped, 31u);
  std::string line;
  end = r.ReadLine(&line);
  EXPECT_EQ(line, "next\n");
  end = r.SkipLine(1000, &skipped);
  EXPECT_EQ(*end, LineEnd::kEndOfFile);
  // At the end of the input nothing is passed over and the count is reset.
  EXPECT_EQ(skipped, 0u);
}

TEST(BufferedReaderTest, MissingFileNamesThePath) {
  auto file = InputFile::Open("/nonexistent/x.json");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "open /nonexistent/x.json: no such file or directory");
}

}  // namespace
}  // namespace backup::jsondata
