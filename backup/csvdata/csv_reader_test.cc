/*
 * Tests CsvReader against table-driven inputs, each read through buffers of 1, 3 and 4096 bytes so
 * that lines, CRLF pairs and the two-byte separator fall across buffer refills. One test sets a
 * document limit of 16 bytes and a skip limit of 1000 to check that oversized records are passed
 * over with their start line and size, and that reading stops when no end is found. Another checks
 * that LimitFields keeps one field past the header's width while FieldCount still reports every
 * field.
 */
#include "backup/csvdata/csv_reader.h"

#include <gtest/gtest.h>

#include "backup/utils/temp_dir_for_test.h"

namespace backup::csvdata {
namespace {

struct Parsed {
  std::vector<Row> rows;
  // Only errors other than EndOfInput are recorded.
  std::string error;  // empty when the input ended cleanly
};

// Reads every row until the first error, so rows before a parse error still appear in the result.
Parsed ParseAll(const std::string& content, char32_t sep, size_t buffer_size) {
  utils::TempDir dir;
  auto file = jsondata::InputFile::Open(dir.Write("in.csv", content));
  EXPECT_TRUE(file.ok());
  jsondata::BufferedReader buffered(file->get(), buffer_size);
  CsvReader reader(&buffered, sep);
  Parsed out;
  for (;;) {
    auto row = reader.Read();
    if (!row.ok()) {
      if (!(row.error() == jsondata::EndOfInput())) out.error = row.error().Message();
      return out;
    }
    out.rows.push_back(*row);
  }
}

struct Case {
  const char* name;
  std::string input;
  char32_t sep;
  std::vector<Row> rows;
  std::string error;
};

TEST(CsvReaderTest, Table) {
  const std::vector<Case> cases = {
      {"plain", "a,b,c\n1,2,3\n", ',', {{"a", "b", "c"}, {"1", "2", "3"}}, ""},
      {"no final newline", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}, ""},
      {"crlf", "a,b\r\n1,2\r\n", ',', {{"a", "b"}, {"1", "2"}}, ""},
      {"blank lines skipped", "\n\na\n\r\n\nb\n", ',', {{"a"}, {"b"}}, ""},
      {"empty fields", ",,\n", ',', {{"", "", ""}}, ""},
      {"spaces kept", " a , b \n", ',', {{" a ", " b "}}, ""},
      {"quoted", "\"a,b\",\"c\"\"d\",\"\"\n", ',', {{"a,b", "c\"d", ""}}, ""},
      {"quoted newline", "\"x\ny\",z\r\n\"p\r\nq\"\n", ',', {{"x\ny", "z"}, {"p\nq"}}, ""},
      {"tab", "a\tb\n1\t\"2\t3\"\n", '\t', {{"a", "b"}, {"1", "2\t3"}}, ""},
      {"multibyte separator",
       "a\xc2\xa7"
       "b\n",
       0xA7,
       {{"a", "b"}},
       ""},
      {"ragged rows",
       "a,b,c\n1,2,3,4\n5\n",
       ',',
       {{"a", "b", "c"}, {"1", "2", "3", "4"}, {"5"}},
       ""},
      {"bare quote",
       "a,b\"c\n",
       ',',
       {},
       "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"text after quote",
       "a\n\"b\"x,c\n",
       ',',
       {{"a"}},
       "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
      {"unterminated quote",
       "a\n\"b\nc",
       ',',
       {{"a"}},
       "record on line 2; parse error on line 3, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"invalid separator", "a\n", '"', {}, "csv: invalid field or comment delimiter"},
      {"empty input", "", ',', {}, ""},
  };
  for (const Case& c : cases) {
    // With 1- and 3-byte buffers, nearly every line and separator is split across reads.
    for (size_t size : {1, 3, 4096}) {
      Parsed p = ParseAll(c.input, c.sep, size);
      EXPECT_EQ(p.rows, c.rows) << c.name << " buffer " << size;
      EXPECT_EQ(p.error, c.error) << c.name << " buffer " << size;
    }
  }
}

// A record longer than the document limit is passed over to its end, however
// many lines its quotes span, and reported with the line it starts on and its
// size; reading goes on after it.
TEST(CsvReaderTest, RecordOverTheLimitIsPassedOver) {
  struct LimitCase {
    const char* name;
    std::string input;
    std::vector<Row> rows;
    std::vector<std::string> skipped;  // "line:size"
    std::string error;
  };
  // Sizes count the bytes of the record as they appear in the input: "x," plus 20 'y' plus the
  // line feed is 23; in "quotes inside" the first line has 5 quotes (odd), so the line `"\n` is
  // passed over too, for 27 + 2 = 29.
  const std::vector<LimitCase> cases = {
      {"long field",
       "a,b\nx," + std::string(20, 'y') + "\n1,2\n",
       {{"a", "b"}, {"1", "2"}},
       {"2:23"},
       ""},
      {"quoted over lines",
       "a\n\"" + std::string(10, 'q') + "\r\n" + std::string(10, 'q') + "\"\nz\n",
       {{"a"}, {"z"}},
       {"2:25"},
       ""},
      {"quotes inside",
       "a\n\"p\"\"" + std::string(20, 'r') + "\"\"\n\"\nz\n",
       {{"a"}, {"z"}},
       {"2:29"},
       ""},
      {"unterminated quote", "a\n\"" + std::string(30, 'u') + "\nb\nc", {{"a"}}, {"2:35"}, ""},
      {"exactly the limit",
       std::string(15, 'e') + "\n" + std::string(16, 'f'),
       {{std::string(15, 'e')}, {std::string(16, 'f')}},
       {},
       ""},
      {"no end",
       "a\n\"" + std::string(2000, 'n'),
       {{"a"}},
       {},
       "record on line 2 has no end within 1000 bytes; the input is not read further"},
  };
  for (const LimitCase& c : cases) {
    for (size_t size : {1, 3, 4096}) {
      utils::TempDir dir;
      auto file = jsondata::InputFile::Open(dir.Write("in.csv", c.input));
      ASSERT_TRUE(file.ok());
      jsondata::BufferedReader buffered(file->get(), size);
      // The limits are 16 bytes for a record and 1000 bytes for the whole pass over a skipped
      // record.
      CsvReader reader(&buffered, ',', {16, 1000});
      std::vector<Row> rows;
      std::vector<std::string> skipped;
      std::string error;
      for (;;) {
        auto row = reader.Read();
        if (row.ok()) {
          rows.push_back(*row);
          continue;
        }
        if (const auto* big = row.error().As<jsondata::RecordTooLargeError>()) {
          EXPECT_EQ(big->Message(), big->record() + " is too large to be a document: " +
                                        std::to_string(big->size()) +
                                        " bytes, the limit is 16 bytes");
          // substr(15) strips the "record on line " prefix, leaving the line number.
          skipped.push_back(big->record().substr(15) + ":" + std::to_string(big->size()));
          continue;
        }
        if (!(row.error() == jsondata::EndOfInput())) error = row.error().Message();
        break;
      }
      EXPECT_EQ(rows, c.rows) << c.name << " buffer " << size;
      EXPECT_EQ(skipped, c.skipped) << c.name << " buffer " << size;
      EXPECT_EQ(error, c.error) << c.name << " buffer " << size;
    }
  }
}

// Past the header's width a row keeps one more field and counts the rest.
TEST(CsvReaderTest, WideRowsAreCountedNotKept) {
  utils::TempDir dir;
  auto file = jsondata::InputFile::Open(dir.Write("in.csv", "a,b\n1,2,3,4,\"5\"\n1,2\n"));
  ASSERT_TRUE(file.ok());
  jsondata::BufferedReader buffered(file->get());
  CsvReader reader(&buffered, ',');
  auto header = reader.Read();
  ASSERT_TRUE(header.ok());
  // The header has 2 fields, so rows keep at most 3.
  reader.LimitFields(header->size());
  auto wide = reader.Read();
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(*wide, (Row{"1", "2", "3"}));
  // The quoted fifth field is counted too, though it was not stored.
  EXPECT_EQ(reader.FieldCount(), 5u);
  auto narrow = reader.Read();
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(*narrow, (Row{"1", "2"}));
  // The count is reset for each row.
  EXPECT_EQ(reader.FieldCount(), 2u);
}

}  // namespace
}  // namespace backup::csvdata
