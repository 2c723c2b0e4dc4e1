// The shared loopback fixture: what it starts and what it checks at tear-down.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/cluster/loopback_cluster_for_test.h"

namespace testcluster {
namespace {

class LoopbackFixtureTest : public LoopbackClusterTest {
 public:
  using LoopbackClusterTest::StopLoopback;
};

TEST_F(LoopbackFixtureTest, StartsTheNodesAndBucketAsked) {
  TestClusterOptions options = LoopbackOptions(2, "beer", 8);
  StartLoopback(std::move(options));
  ASSERT_TRUE(cluster_);
  EXPECT_EQ(cluster_->NodeCount(), 2);
  EXPECT_EQ(cluster_->Node(1).host, "127.0.0.2");
  ASSERT_TRUE(FindBucket("beer"));
  EXPECT_EQ(FindBucket("beer")->NumPartitions(), 8);
}

TEST_F(LoopbackFixtureTest, ARecordedViolationFailsTheTest) {
  StartLoopback(LoopbackOptions());
  cluster_->cluster()->RecordViolation("write of \"k\" sent to the wrong node");
  static LoopbackFixtureTest* self;
  self = this;
  EXPECT_NONFATAL_FAILURE(self->StopLoopback(), "routing violation: write of \"k\"");
  EXPECT_FALSE(cluster_);
  self->StopLoopback();  // idempotent, and the record went with the cluster
}

}  // namespace
}  // namespace testcluster
