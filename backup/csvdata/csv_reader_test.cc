#include "backup/csvdata/csv_reader.h"

#include <gtest/gtest.h>

#include "backup/jsondata/temp_dir_for_test.h"

namespace backup::csvdata {
namespace {

struct Parsed {
  std::vector<Row> rows;
  std::string error;  // empty when the input ended cleanly
};

Parsed ParseAll(const std::string& content, char32_t sep, size_t buffer_size) {
  jsondata::testing::TempDir dir;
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
    for (size_t size : {1, 3, 4096}) {
      Parsed p = ParseAll(c.input, c.sep, size);
      EXPECT_EQ(p.rows, c.rows) << c.name << " buffer " << size;
      EXPECT_EQ(p.error, c.error) << c.name << " buffer " << size;
    }
  }
}

}  // namespace
}  // namespace backup::csvdata
