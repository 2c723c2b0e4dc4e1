#include <gtest/gtest.h>

#include "backup/norvelle/dcp_client.h"

namespace backup::norvelle {
namespace {

// Only active partitions come out, with their numbers; a number that does not read
// as one counts as 0, and names that are not "vb_<n>" are passed over.
TEST(PartitionStatsTest, ActivePartitionsWithTheirSequenceNumbers) {
  const std::map<std::string, std::string> stats = {
      {"vb_0", "active"},        {"vb_0:high_seqno", "42"}, {"vb_0:purge_seqno", "3"},
      {"vb_1", "replica"},       {"vb_1:high_seqno", "7"},  {"vb_2", "active"},
      {"vb_2:high_seqno", "1x"}, {"vb_70000", "active"},    {"vb_", "active"},
      {"ep_version", "active"},  {"vb_3:uuid", "active"},
  };
  EXPECT_EQ(ActivePartitionSeqnos(stats),
            (std::map<uint16_t, ServerSeqnos>{{0, {42, 3}}, {2, {0, 0}}}));
}

}  // namespace
}  // namespace backup::norvelle
