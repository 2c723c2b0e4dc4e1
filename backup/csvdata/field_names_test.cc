#include "backup/csvdata/field_names.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace backup::csvdata {
namespace {

// A row's object as setting its members one by one by name makes it: the rule the
// builder must keep for repeated names and left-out cells.
nvjson::Object BySet(const Row& names, const std::vector<std::string>& cells,
                     const std::vector<bool>& kept) {
  nvjson::Object o;
  for (size_t i = 0; i < names.size(); ++i) {
    if (kept[i]) o.Set(names[i], nvjson::Value(cells[i]));
  }
  return o;
}

nvjson::Object ByBuilder(FieldNames::Builder& builder, const std::vector<std::string>& cells,
                         const std::vector<bool>& kept) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (kept[i]) builder.Add(i, nvjson::Value(cells[i]));
  }
  return builder.Take();
}

// The members' names and values in order, for messages.
std::string Show(const nvjson::Object& o) {
  std::string out;
  for (const auto& m : o) out += m.name + "=" + m.value.as_string() + " ";
  return out;
}

TEST(FieldNamesTest, RepeatedNamesAndLeftOutCellsAsSetByName) {
  struct Case {
    Row names;
    std::vector<std::string> cells;
    std::vector<bool> kept;
    std::string want;
  } cases[] = {
      {{"a", "b", "c"}, {"1", "2", "3"}, {true, true, true}, "a=1 b=2 c=3 "},
      {{"a", "b", "c"}, {"1", "", "3"}, {true, false, true}, "a=1 c=3 "},
      {{"a", "b", "a"}, {"1", "2", "3"}, {true, true, true}, "a=3 b=2 "},
      // The first cell of a repeated name left out: the name takes the place of its
      // first kept cell.
      {{"a", "b", "a"}, {"", "2", "3"}, {false, true, true}, "b=2 a=3 "},
      {{"a", "b", "a"}, {"1", "2", ""}, {true, true, false}, "a=1 b=2 "},
      {{"x", "x", "x", "y", "x"},
       {"1", "2", "3", "4", "5"},
       {true, true, true, true, true},
       "x=5 y=4 "},
      {{"", "", "z"}, {"1", "2", "3"}, {true, true, true}, "=2 z=3 "},
      {{}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    FieldNames names(c.names);
    FieldNames::Builder builder(names);
    // Twice: what one row set is forgotten before the next.
    for (int round = 0; round < 2; ++round) {
      nvjson::Object got = ByBuilder(builder, c.cells, c.kept);
      EXPECT_EQ(Show(got), c.want) << round;
      EXPECT_EQ(got, BySet(c.names, c.cells, c.kept));
    }
  }
}

// Headers drawn from a few names, rows with random cells left out: the builder's
// object equals the one set by name, member order included, row after row.
TEST(FieldNamesTest, RandomHeadersMatchSettingByName) {
  std::mt19937 rng(7);
  for (int header = 0; header < 200; ++header) {
    const size_t width = rng() % 12;
    const size_t distinct = 1 + rng() % 6;
    Row names;
    for (size_t i = 0; i < width; ++i) names.push_back("n" + std::to_string(rng() % distinct));
    FieldNames fields(names);
    FieldNames::Builder builder(fields);
    for (int row = 0; row < 20; ++row) {
      std::vector<std::string> cells;
      std::vector<bool> kept;
      for (size_t i = 0; i < width; ++i) {
        cells.push_back(std::to_string(rng() % 100));
        kept.push_back(rng() % 3 != 0);
      }
      nvjson::Object want = BySet(names, cells, kept);
      nvjson::Object got = ByBuilder(builder, cells, kept);
      ASSERT_EQ(Show(got), Show(want)) << header << "/" << row;
    }
  }
}

}  // namespace
}  // namespace backup::csvdata
