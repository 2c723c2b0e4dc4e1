#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "backup/csvdata/row_batch.h"
#include "backup/jsondata/buffered_reader.h"
#include "backup/jsondata/document_limit.h"
#include "backup/utils/result.h"

namespace backup::csvdata {

// CsvReader splits a byte stream into rows: RFC 4180 double-quote quoting
// (a quote inside an unquoted field is an error), any one character as the
// field separator, CRLF read as LF, blank lines skipped, rows of any width.
// A record longer than the document limit is never held whole: it is passed
// over to its end (a line feed outside quotes, or the end of the input) and
// reported as jsondata::RecordTooLargeError, after which reading goes on. It
// reads through a BufferedReader it does not own. One thread at a time.
class CsvReader {
 public:
  CsvReader(jsondata::BufferedReader* in, char32_t separator, jsondata::RecordLimits limits = {});

  // The next row; jsondata::EndOfInput() when none is left, RecordTooLargeError
  // for a record passed over (the next Read goes on after it), or a parse error.
  utils::Result<Row> Read();
  // Like Read, but appends the row to `out` as an ended row, reusing its
  // memory; `out` is left as it was on any error.
  utils::Error ReadRow(RowBatch* out);

  // Rows after this are kept only up to `n` + 1 fields; FieldCount tells how
  // many they had. A row of more fields than the header's is dropped anyway,
  // and a record of nothing but separators would otherwise cost a string each.
  void LimitFields(size_t n) { max_fields_ = n + 1; }
  // The number of fields of the row Read returned last.
  size_t FieldCount() const { return field_count_; }

 private:
  // One physical line with CRLF folded to LF, within what is left of the
  // record's budget; false at the end of the input. kTooLong in *too_long.
  utils::Result<bool> ReadLine(std::string* line, bool* too_long);
  // Passes over the rest of a record found too long.
  utils::Error SkipRecord(size_t start_line);
  utils::Error ReadRecord(RowBatch* out);
  void AddField(RowBatch* out, std::string_view field);
  utils::Error ParseError(size_t start_line, size_t column, const char* what) const;

  jsondata::BufferedReader* in_;
  std::string separator_;  // UTF-8
  bool valid_separator_;
  jsondata::RecordLimits limits_;
  size_t line_number_ = 0;
  uint64_t record_bytes_ = 0;   // of the record being read, as in the input
  uint64_t record_quotes_ = 0;  // quote characters in it
  size_t max_fields_ = SIZE_MAX;
  size_t field_count_ = 0;
  // Reused from row to row.
  std::string buffer_;
  std::string continuation_;
  std::string field_;
  RowBatch one_;
};

// Texts of the parse errors.
inline constexpr const char* kBareQuote = "bare \" in non-quoted-field";
inline constexpr const char* kBadQuote = "extraneous or missing \" in quoted-field";

}  // namespace backup::csvdata
