#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/csvdata/row_batch.h"
#include "nvjson/value.h"

namespace backup::csvdata {

// FieldNames holds the names of a CSV file's fields (its first row) and where
// each column's cell goes in a row's object, worked out once for the file: a
// name the header repeats is one member, placed where its first kept cell falls
// and holding its last kept cell's value (what setting the members one by one
// by name gives), so that a row's cells are added in constant time each,
// whatever the row's width. Read-only once built: loader threads share one, each
// building its rows with a Builder of its own.
class FieldNames {
 public:
  explicit FieldNames(Row names);

  size_t size() const { return names_.size(); }
  const std::string& name(size_t column) const { return names_[column]; }

  // Builds one row's object at a time. One per thread; the FieldNames must
  // outlive it.
  class Builder {
   public:
    explicit Builder(const FieldNames& names);

    // Sets column `column`'s member (columns in ascending order; a column left
    // out adds nothing).
    void Add(size_t column, nvjson::Value value);
    // The row's object; the builder is then ready for the next row.
    nvjson::Object Take();

   private:
    const FieldNames& names_;
    nvjson::Object object_;
    // With repeated names only: by a name's first column, 1 + the index of its
    // member in the object being built (0 before the name's first kept cell),
    // and the entries set for this row, cleared by Take.
    std::vector<uint32_t> member_;
    std::vector<uint32_t> set_;
  };

 private:
  Row names_;
  // For each column the first column of the same name; empty when no name repeats.
  std::vector<uint32_t> first_;
};

}  // namespace backup::csvdata
