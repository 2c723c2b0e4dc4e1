#pragma once
// The fixture of the tests that run the real programs against one emulated
// cluster on loopback. Test code only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/utils/temp_dir_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace hostile {

// The flags a stored JSON document carries.
inline constexpr uint32_t kJsonFlags = 0x02000006;

// The document {"n":<n>,"pad":"ppp..."} of exactly `size` bytes.
inline std::string PaddedDocument(int n, size_t size) {
  std::string value = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
  value += std::string(size - value.size() - 2, 'p') + "\"}";
  return value;
}

// ToolsOnLoopbackTest: one node with the bucket "beer" (16 partitions), the
// user admin with the password "password", and a scratch folder per test. A
// fixture that needs another cluster starts it from ToolsOptions.
class ToolsOnLoopbackTest : public testcluster::LoopbackClusterTest {
 protected:
  void SetUp() override { StartLoopback(ToolsOptions(16)); }

  // `nodes` nodes with the bucket "beer" of `partitions` partitions and the user
  // admin, whose data requests are not logged.
  static testcluster::TestClusterOptions ToolsOptions(int partitions, int nodes = 1) {
    testcluster::TestClusterOptions options = LoopbackOptions(nodes, "beer", partitions);
    options.spec.users.push_back({"admin", "password", {}});
    options.spec.log_data_requests = false;
    return options;
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // A program's arguments: the sub-command (args[0]), the cluster's flags,
  // then the rest of `args`.
  std::vector<std::string> WithCluster(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {
        args[0], "-c", cluster_->RestUrl(0), "-u", "admin", "-p", "password", "-b", "beer"};
    out.insert(out.end(), args.begin() + 1, args.end());
    return out;
  }

  backup::utils::TempDir dir_;
};

}  // namespace hostile
