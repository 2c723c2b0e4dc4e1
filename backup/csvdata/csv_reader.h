#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "backup/jsondata/buffered_reader.h"
#include "backup/utils/result.h"

namespace backup::csvdata {

using Row = std::vector<std::string>;

// CsvReader splits a byte stream into rows: RFC 4180 double-quote quoting
// (a quote inside an unquoted field is an error), any one character as the
// field separator, CRLF read as LF, blank lines skipped, rows of any width.
// It reads through a BufferedReader it does not own. One thread at a time.
class CsvReader {
 public:
  CsvReader(jsondata::BufferedReader* in, char32_t separator);

  // The next row; jsondata::EndOfInput() when none is left, or a parse error.
  utils::Result<Row> Read();

 private:
  // One physical line with CRLF folded to LF; false at the end of the input.
  utils::Result<bool> ReadLine(std::string* line);
  utils::Error ParseError(size_t start_line, size_t column, const char* what) const;

  jsondata::BufferedReader* in_;
  std::string separator_;  // UTF-8
  bool valid_separator_;
  size_t line_number_ = 0;
};

// Texts of the parse errors.
inline constexpr const char* kBareQuote = "bare \" in non-quoted-field";
inline constexpr const char* kBadQuote = "extraneous or missing \" in quoted-field";

}  // namespace backup::csvdata
