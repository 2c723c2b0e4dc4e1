#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace backup::csvdata {

using Row = std::vector<std::string>;

// RowBatch carries CSV rows from the reading thread to a loader in one go: the
// fields' text lies back to back in one buffer, with where each field and each
// row ends, so a batch costs a few allocations however many rows and fields it
// holds (none once reused) and no row is freed by a thread other than the one
// that made it. A row is built field by field and then ended or dropped. One
// thread at a time.
class RowBatch {
 public:
  // Ended rows.
  size_t size() const { return row_ends_.size(); }
  bool empty() const { return row_ends_.empty(); }
  size_t fields(size_t row) const { return row_ends_[row] - RowBegin(row); }
  std::string_view field(size_t row, size_t i) const {
    size_t f = RowBegin(row) + i;
    size_t begin = f == 0 ? 0 : field_ends_[f - 1];
    return std::string_view(text_).substr(begin, field_ends_[f] - begin);
  }
  Row ToRow(size_t row) const;
  // Bytes of field text held.
  size_t text_size() const { return text_.size(); }

  // Adds a field to the open row.
  void AddField(std::string_view text) {
    text_.append(text);
    field_ends_.push_back(text_.size());
  }
  // Ends the open row, or forgets its fields.
  void EndRow() { row_ends_.push_back(field_ends_.size()); }
  void DropRow();
  // Forgets the last ended row.
  void DropLastRow();
  void Clear();

 private:
  size_t RowBegin(size_t row) const { return row == 0 ? 0 : row_ends_[row - 1]; }

  std::string text_;
  std::vector<size_t> field_ends_;  // offsets in text_
  std::vector<size_t> row_ends_;    // indexes in field_ends_
};

}  // namespace backup::csvdata
