#include "backup/csvdata/csv_reader.h"

#include <fmt/format.h>

namespace backup::csvdata {
namespace {

bool ValidSeparator(char32_t c) {
  return c != 0 && c != '"' && c != '\r' && c != '\n' && c <= 0x10FFFF &&
         !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFD;
}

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

CsvReader::CsvReader(jsondata::BufferedReader* in, char32_t separator)
    : in_(in), valid_separator_(ValidSeparator(separator)) {
  if (valid_separator_) separator_ = Utf8(separator);
}

utils::Result<bool> CsvReader::ReadLine(std::string* line) {
  line->clear();
  auto ended = in_->ReadLine(line);
  if (!ended.ok()) return ended.error();
  if (!*ended && line->empty()) return false;
  ++line_number_;
  if (!*ended) {
    // A last line without its line feed: a lone trailing CR is dropped.
    if (line->back() == '\r') line->pop_back();
    return true;
  }
  size_t n = line->size();
  if (n >= 2 && (*line)[n - 2] == '\r') {
    (*line)[n - 2] = '\n';
    line->pop_back();
  }
  return true;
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
  if (!valid_separator_) {
    static const utils::Error invalid = utils::NewError("csv: invalid field or comment delimiter");
    return invalid;
  }
  std::string buffer;
  for (;;) {
    auto more = ReadLine(&buffer);
    if (!more.ok()) return more.error();
    if (!*more) return jsondata::EndOfInput();
    if (buffer.size() != NewlineLength(buffer)) break;  // blank lines are skipped
  }

  const size_t record_line = line_number_;
  std::string_view line = buffer;
  size_t column = 1;  // of line[0] on the current physical line
  Row row;
  std::string field;
  for (;;) {
    if (line.empty() || line[0] != '"') {
      size_t i = line.find(separator_);
      std::string_view f = line.substr(0, i == std::string_view::npos ? line.size() : i);
      if (i == std::string_view::npos) f.remove_suffix(NewlineLength(f));
      if (size_t q = f.find('"'); q != std::string_view::npos) {
        return ParseError(record_line, column + q, kBareQuote);
      }
      row.emplace_back(f);
      if (i == std::string_view::npos) return row;
      line.remove_prefix(i + separator_.size());
      column += i + separator_.size();
      continue;
    }
    // A quoted field, perhaps over several physical lines.
    field.clear();
    line.remove_prefix(1);
    column += 1;
    std::string continuation;
    for (;;) {
      size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        column += q + 1;
        if (!line.empty() && line[0] == '"') {
          field += '"';
          line.remove_prefix(1);
          column += 1;
        } else if (line.substr(0, separator_.size()) == separator_) {
          line.remove_prefix(separator_.size());
          column += separator_.size();
          row.push_back(std::move(field));
          break;
        } else if (line.size() == NewlineLength(line)) {
          row.push_back(std::move(field));
          return row;
        } else {
          return ParseError(record_line, column, kBadQuote);
        }
      } else if (!line.empty()) {
        field.append(line);
        auto more = ReadLine(&continuation);
        if (!more.ok()) return more.error();
        if (!*more) {
          // The input ended inside the quotes.
          return ParseError(record_line, column + line.size(), kBadQuote);
        }
        buffer.swap(continuation);
        line = buffer;
        column = 1;
      } else {
        return ParseError(record_line, column, kBadQuote);
      }
    }
  }
}

}  // namespace backup::csvdata
