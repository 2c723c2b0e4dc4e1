#include "backup/csvdata/row_batch.h"

#include <gtest/gtest.h>

namespace backup::csvdata {
namespace {

// Rows keep their own fields, empty ones included, through drops of the open
// row and of the last ended one.
TEST(RowBatchTest, RowsKeepTheirFields) {
  RowBatch batch;
  batch.AddField("a");
  batch.AddField("");
  batch.EndRow();
  batch.AddField("dropped");
  batch.DropRow();
  batch.AddField("");
  batch.EndRow();
  batch.AddField("x");
  batch.AddField("yz");
  batch.EndRow();
  batch.AddField("gone");
  batch.EndRow();
  batch.DropLastRow();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.ToRow(0), (Row{"a", ""}));
  EXPECT_EQ(batch.ToRow(1), (Row{""}));
  EXPECT_EQ(batch.ToRow(2), (Row{"x", "yz"}));
  EXPECT_EQ(batch.fields(2), 2u);
  EXPECT_EQ(batch.field(2, 1), "yz");
  EXPECT_EQ(batch.text_size(), 4u);
  batch.DropLastRow();
  batch.DropLastRow();
  batch.DropLastRow();
  batch.DropLastRow();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.text_size(), 0u);
  batch.AddField("again");
  batch.EndRow();
  EXPECT_EQ(batch.ToRow(0), (Row{"again"}));
}

}  // namespace
}  // namespace backup::csvdata
