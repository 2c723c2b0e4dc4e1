#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/utils/atomic_shared_ptr.h"
#include "nvkitcore/route_config.h"

namespace nvkitcore {

class MemdClientMux;

// RouteData is one routing table of an agent: revision, maps, pipelines and endpoints.
// Never changed once published (a change is a new table), so every dispatching thread
// reads it without a lock; it lives as long as some thread still holds it.
struct RouteData {
  std::int64_t rev_id = 0;
  std::string uuid;
  BucketType bkt_type = BucketType::kUnknown;
  std::shared_ptr<const KetamaContinuum> ketama_map;
  std::shared_ptr<const VbucketMap> vb_map;
  std::shared_ptr<MemdClientMux> client_mux;  // none in the bootstrap placeholders
  std::vector<std::string> norvapi_ep_list;
  std::vector<std::string> mgmt_ep_list;
  std::vector<std::string> zql_ep_list;
  std::vector<std::string> fts_ep_list;
  std::shared_ptr<const RouteConfig> source;

  // For debug log lines only.
  std::string DebugString() const;
};

// RouteDataPtr holds the agent's current routing table, or none (not bootstrapped yet,
// or closed). Every access is atomic: readers on any thread see an old or a new table,
// never a mixture. Writers are serialised by the agent's configuration lock, but a lost
// compare-and-swap is still reported rather than assumed away.
class RouteDataPtr {
 public:
  std::shared_ptr<const RouteData> Get() const { return ptr_.load(); }

  // Installs `next` when the holder still holds `expected`. From none, the table is
  // installed in any case, but false tells that the holder was not empty.
  bool Update(const std::shared_ptr<const RouteData>& expected,
              std::shared_ptr<const RouteData> next);

  // Empties the holder and returns the table it held.
  std::shared_ptr<const RouteData> Clear() { return ptr_.exchange(nullptr); }

 private:
  backup::utils::AtomicSharedPtr<const RouteData> ptr_;
};

}  // namespace nvkitcore
