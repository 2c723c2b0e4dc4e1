/*
 * Works out once per header which columns share a name, so a Builder can place each kept cell of a
 * row in constant time. The constructor records each column's first column of the same name only
 * when some name repeats. Each Builder then fills its own object in column order and remembers,
 * for this row alone, where each repeated name's member sits. Take hands the object over and
 * resets only what the row set.
 */
#include "backup/csvdata/field_names.h"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace backup::csvdata {

// The string_view keys point into names_, which is already filled here, so they stay valid; header
// a,b,a gives first_of {0,1,0}.
FieldNames::FieldNames(Row names) : names_(std::move(names)) {
  std::unordered_map<std::string_view, uint32_t> first;
  first.reserve(names_.size());
  bool repeats = false;
  std::vector<uint32_t> first_of(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    auto [it, fresh] = first.emplace(names_[i], static_cast<uint32_t>(i));
    first_of[i] = it->second;
    repeats = repeats || !fresh;
  }
  if (repeats) first_ = std::move(first_of);
}

FieldNames::Builder::Builder(const FieldNames& names) : names_(names) {
  if (!names_.first_.empty()) member_.assign(names_.size(), 0);
  object_.members().reserve(names_.size());
}

void FieldNames::Builder::Add(size_t column, nvjson::Value value) {
  std::vector<nvjson::Member>& members = object_.members();
  if (names_.first_.empty()) {
    members.push_back(nvjson::Member{names_.name(column), std::move(value)});
    return;
  }
  const uint32_t first = names_.first_[column];
  // The stored slot is 1-based so that 0 means not yet placed in this row. For header a,b,a with
  // every cell kept, column 2 finds member_[0] == 1 and overwrites members[0], giving a=3 b=2.
  if (uint32_t m = member_[first]) {
    members[m - 1].value = std::move(value);
    return;
  }
  members.push_back(nvjson::Member{names_.name(column), std::move(value)});
  member_[first] = static_cast<uint32_t>(members.size());
  set_.push_back(first);
}

nvjson::Object FieldNames::Builder::Take() {
  // Only the names this row set are reset, so the cost follows the kept cells, not the width.
  for (uint32_t first : set_) member_[first] = 0;
  set_.clear();
  nvjson::Object row = std::exchange(object_, nvjson::Object());
  // A row has at most a member per column: room made once, not grown cell by cell.
  object_.members().reserve(names_.size());
  return row;
}

}  // namespace backup::csvdata
