/*
 * Copies a ended row out as strings, and shrinks the batch by cutting its buffers back to the end
 * of the last ended row.
 */
#include "backup/csvdata/row_batch.h"

namespace backup::csvdata {

Row RowBatch::ToRow(size_t row) const {
  Row out;
  out.reserve(fields(row));
  for (size_t i = 0; i < fields(row); ++i) out.emplace_back(field(row, i));
  return out;
}

void RowBatch::DropRow() {
  size_t kept = row_ends_.empty() ? 0 : row_ends_.back();
  field_ends_.resize(kept);
  // After row {"a", ""} and open field "dropped", kept is 2, so text_ is cut to field_ends_[1],
  // one byte.
  text_.resize(kept == 0 ? 0 : field_ends_[kept - 1]);
}

void RowBatch::DropLastRow() {
  if (row_ends_.empty()) return;
  row_ends_.pop_back();
  DropRow();
}

void RowBatch::Clear() {
  text_.clear();
  field_ends_.clear();
  row_ends_.clear();
}

}  // namespace backup::csvdata
