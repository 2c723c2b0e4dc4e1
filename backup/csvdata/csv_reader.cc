/*
 * Splits CSV input into rows. ReadRecord takes physical lines through ReadLine, skips blank ones,
 * and cuts each line at the separator. A quoted field is stitched across lines by reading into a
 * second buffer and swapping it in. record_bytes_ and record_quotes_ count one record across its
 * lines: ReadLine uses the byte count as the record's remaining budget, and once a line runs over
 * it, SkipRecord consumes the rest of the record and tells where it ends from the parity of the
 * quote count. ReadRow drops a partly built row on error, and Read wraps it with a one-row batch.
 */
#include "backup/csvdata/csv_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace backup::csvdata {
namespace {

// Rejects NUL, the quote, CR, LF, values beyond the Unicode range, surrogates and U+FFFD; with a
// rejected separator every ReadRecord call returns the same fixed error.
bool ValidSeparator(char32_t c) {
  return c != 0 && c != '"' && c != '\r' && c != '\n' && c <= 0x10FFFF &&
         !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFD;
}

// Encodes one code point as UTF-8; for 0xA7 it takes the two-byte branch: 0xC0 | (0xA7 >> 6) =
// 0xC2, then 0x80 | (0xA7 & 0x3F) = 0xA7.
std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// 1 when `s` ends with a line feed.
size_t NewlineLength(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

}  // namespace

CsvReader::CsvReader(jsondata::BufferedReader* in, char32_t separator,
                     jsondata::RecordLimits limits)
    : in_(in), valid_separator_(ValidSeparator(separator)), limits_(limits) {
  // separator_ stays empty for an invalid separator, and ReadRecord checks valid_separator_ before
  // it is ever searched for.
  if (valid_separator_) separator_ = Utf8(separator);
}

utils::Result<bool> CsvReader::ReadLine(std::string* line, bool* too_long) {
  line->clear();
  // What is left of max_document for this record; with a limit of 16 and 10 bytes already read, at
  // most 6 more are read, and 0 once the record is over the limit.
  uint64_t budget = limits_.max_document > record_bytes_ ? limits_.max_document - record_bytes_ : 0;
  auto end = in_->ReadLine(line, static_cast<size_t>(budget));
  if (!end.ok()) return end.error();
  // Both counters run over every physical line of the record and are reset by ReadRecord before
  // each new record.
  record_bytes_ += line->size();
  record_quotes_ += static_cast<uint64_t>(std::count(line->begin(), line->end(), '"'));
  *too_long = *end == jsondata::LineEnd::kTooLong;
  bool ended = *end == jsondata::LineEnd::kLineFeed;
  // Only an end of input with nothing read means no line; a last line without a line feed is still
  // returned.
  if (*end == jsondata::LineEnd::kEndOfFile && line->empty()) return false;
  ++line_number_;
  // A line cut at the budget is returned as it is, with no CR folding; the caller passes the
  // record over.
  if (*too_long) return true;
  if (!ended) {
    // A last line without its line feed: a lone trailing CR is dropped.
    if (line->back() == '\r') line->pop_back();
    return true;
  }
  size_t n = line->size();
  // Folds CRLF to LF: "ab\r\n" has n = 4, so index 2 becomes '\n' and the last byte is dropped,
  // leaving "ab\n".
  if (n >= 2 && (*line)[n - 2] == '\r') {
    (*line)[n - 2] = '\n';
    line->pop_back();
  }
  return true;
}

utils::Error CsvReader::SkipRecord(size_t start_line) {
  // The record ends at the first line feed outside quotes: counting the quote
  // characters tells where that is without parsing (a doubled quote counts
  // twice and changes nothing).
  uint64_t skipped_total = 0;
  for (;;) {
    uint64_t skipped = 0;
    uint64_t read = record_bytes_ + skipped_total;
    // The skip budget counts the whole record, including the bytes ReadLine already read, so a
    // record is never followed past max_skip bytes in all.
    uint64_t left = limits_.max_skip > read ? limits_.max_skip - read : 0;
    auto end = in_->SkipLine(left, &skipped, [&](std::string_view piece) {
      record_quotes_ += static_cast<uint64_t>(std::count(piece.begin(), piece.end(), '"'));
    });
    if (!end.ok()) return end.error();
    skipped_total += skipped;
    std::string record = "record on line " + std::to_string(start_line);
    // The skip budget ran out before the record ended, so the record's end is never found and the
    // error reports the bytes consumed.
    if (*end == jsondata::LineEnd::kTooLong) {
      return utils::MakeError<jsondata::RecordWithoutEndError>(record,
                                                               record_bytes_ + skipped_total);
    }
    // At the end of the input, or at a line feed with an even quote count (outside quotes), the
    // record is over; with an odd count the line feed was inside quotes, so the next line is
    // passed over too.
    if (*end == jsondata::LineEnd::kEndOfFile || record_quotes_ % 2 == 0) {
      return utils::MakeError<jsondata::RecordTooLargeError>(record, record_bytes_ + skipped_total,
                                                             limits_.max_document);
    }
    ++line_number_;
  }
}

// Fields past max_fields_ are still counted for FieldCount but not stored; field_count_ is reset
// per record.
void CsvReader::AddField(RowBatch* out, std::string_view field) {
  if (++field_count_ <= max_fields_) out->AddField(field);
}

utils::Error CsvReader::ParseError(size_t start_line, size_t column, const char* what) const {
  if (start_line != line_number_) {
    return utils::NewError(fmt::format("record on line {}; parse error on line {}, column {}: {}",
                                       start_line, line_number_, column, what));
  }
  return utils::NewError(
      fmt::format("parse error on line {}, column {}: {}", line_number_, column, what));
}

utils::Result<Row> CsvReader::Read() {
  // one_ is reused and cleared each time, so row 0 is always the row just read.
  one_.Clear();
  if (utils::Error e = ReadRow(&one_)) return e;
  return one_.ToRow(0);
}

utils::Error CsvReader::ReadRow(RowBatch* out) {
  utils::Error e = ReadRecord(out);
  // Removes the fields added before the error, so `out` is left as it was.
  if (e) out->DropRow();
  return e;
}

utils::Error CsvReader::ReadRecord(RowBatch* out) {
  if (!valid_separator_) {
    // Built on the first invalid call and never freed; every later call returns the same object.
    static const utils::Error& invalid =
        *new utils::Error(utils::NewError("csv: invalid field or comment delimiter"));
    return invalid;
  }
  std::string& buffer = buffer_;
  bool too_long = false;
  for (;;) {
    // Reset for each line tried, so skipped blank lines do not count against the next record's
    // budget.
    record_bytes_ = 0;
    record_quotes_ = 0;
    auto more = ReadLine(&buffer, &too_long);
    if (!more.ok()) return more.error();
    if (!*more) return jsondata::EndOfInput();
    // A blank line is empty or only a line feed once CR is folded; a line cut at the budget is not
    // blank and ends the loop.
    if (buffer.size() != NewlineLength(buffer)) break;  // blank lines are skipped
  }

  const size_t record_line = line_number_;
  if (too_long) return SkipRecord(record_line);
  field_count_ = 0;
  std::string_view line = buffer;
  // Columns count bytes from 1: in "a,b\"c" the second field starts at column 3 and its quote is
  // at offset 1, so the error reports column 4.
  size_t column = 1;  // of line[0] on the current physical line
  std::string& field = field_;
  for (;;) {
    if (line.empty() || line[0] != '"') {
      size_t i = line.find(separator_);
      std::string_view f = line.substr(0, i == std::string_view::npos ? line.size() : i);
      // Only the last field on a line carries the line feed.
      if (i == std::string_view::npos) f.remove_suffix(NewlineLength(f));
      if (size_t q = f.find('"'); q != std::string_view::npos) {
        return ParseError(record_line, column + q, kBareQuote);
      }
      AddField(out, f);
      if (i == std::string_view::npos) {
        out->EndRow();
        return {};
      }
      // Steps past the whole separator, which may be several UTF-8 bytes.
      line.remove_prefix(i + separator_.size());
      column += i + separator_.size();
      continue;
    }
    // A quoted field, perhaps over several physical lines.
    field.clear();
    line.remove_prefix(1);
    column += 1;
    std::string& continuation = continuation_;
    for (;;) {
      size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        column += q + 1;
        // A doubled quote is a literal quote, and the field goes on.
        if (!line.empty() && line[0] == '"') {
          field += '"';
          line.remove_prefix(1);
          column += 1;
        } else if (line.substr(0, separator_.size()) == separator_) {
          line.remove_prefix(separator_.size());
          column += separator_.size();
          AddField(out, field);
          break;
        } else if (line.size() == NewlineLength(line)) {
          AddField(out, field);
          out->EndRow();
          return {};
        } else {
          // Any other byte after a closing quote is an error: in "\"b\"x" the column moves from 1
          // to 2 past the opening quote, then by q + 1 = 2 to 4.
          return ParseError(record_line, column, kBadQuote);
        }
      } else if (!line.empty()) {
        // The rest of the line is kept with its line feed, which is how a quoted "p\r\nq" becomes
        // "p\nq".
        field.append(line);
        auto more = ReadLine(&continuation, &too_long);
        if (!more.ok()) return more.error();
        // record_bytes_ already holds the earlier lines, so a continuation can run the whole
        // record over the limit and cause it to be skipped.
        if (too_long) return SkipRecord(record_line);
        if (!*more) {
          // The input ended inside the quotes.
          return ParseError(record_line, column + line.size(), kBadQuote);
        }
        // field has already copied the old line, so the swap is harmless; line must then be
        // pointed at the new contents.
        buffer.swap(continuation);
        line = buffer;
        column = 1;
      } else {
        // An empty line with no line feed is the end of the input right after the opening quote,
        // so the quote can never close.
        return ParseError(record_line, column, kBadQuote);
      }
    }
  }
}

}  // namespace backup::csvdata
