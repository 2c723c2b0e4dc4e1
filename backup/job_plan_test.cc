/*
 * Checks the switches both tools share and the shape of the one-bucket plan (its single data step,
 * bucket names, uuids and filter), and that a filter expression that does not compile fails the
 * plan.
 */
#include "backup/job_plan.h"

#include <gtest/gtest.h>

#include "backup/plan/compression_filter.h"
#include "backup/plan/steps.h"

namespace backup {
namespace {

TEST(ToolSwitchesTest, OnlyClusterConfigurationAndSecondaryIndexesAreOff) {
  value::BackupConfig c = ToolSwitches();
  EXPECT_TRUE(c.DisableClusterConfig);
  EXPECT_TRUE(c.DisableGSIIndexes);
  EXPECT_TRUE(c.AllowBucketCreation);
  EXPECT_FALSE(c.DisableBucketConfig);
  EXPECT_FALSE(c.DisableViews);
  EXPECT_FALSE(c.DisableQueries);
  EXPECT_FALSE(c.DisableFTIndexes);
  EXPECT_FALSE(c.DisableData);
  EXPECT_TRUE(c.IncludeBuckets.empty() && c.ExcludeBuckets.empty());
  EXPECT_TRUE(c.IncludeCollections.empty() && c.ExcludeCollections.empty());
  EXPECT_EQ(c.FilterKeys, "");
  EXPECT_EQ(c.FilterValues, "");
}

TEST(BucketPlanTest, OneBucketToItselfBehindTheUncompressedFilter) {
  auto pln = BucketPlan(ToolSwitches(), "travel", "uuid-1");
  ASSERT_TRUE(pln.ok());
  // The root's second serial step runs the buckets in parallel; with one bucket it holds one
  // serial chain, whose last step moves the data.
  auto& buckets = dynamic_cast<plan::ParallelStep&>(*pln->Root->Serializable[1]);
  ASSERT_EQ(buckets.Parallelize.size(), 1u);
  auto& steps = dynamic_cast<plan::SerialStep&>(*buckets.Parallelize[0]);
  auto& data = dynamic_cast<plan::DataStep&>(*steps.Serializable.back());
  EXPECT_EQ(data.SrcBucket, "travel");
  EXPECT_EQ(data.SnkBucket, "travel");
  EXPECT_EQ(data.SrcUUID, "uuid-1");
  EXPECT_EQ(data.SnkUUID, "uuid-1");
  ASSERT_EQ(data.Filters.size(), 1u);
  // A null result means the filter is of another type, so this checks the type as well as its
  // presence.
  auto* compression = dynamic_cast<plan::CompressionFilter*>(data.Filters[0].get());
  ASSERT_NE(compression, nullptr);
  EXPECT_EQ(compression->Name, "compression");
  EXPECT_EQ(compression->Policy, "uncompressed");
}

TEST(BucketPlanTest, AFilterExpressionThatDoesNotCompileIsTheError) {
  value::BackupConfig c = ToolSwitches();
  // An unclosed bracket, which cannot compile as a filter expression.
  c.FilterKeys = "[";
  EXPECT_FALSE(BucketPlan(c, "travel", "").ok());
}

}  // namespace
}  // namespace backup
