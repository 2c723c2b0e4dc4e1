#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nvkitcore/cfg_bucket.h"
#include "nvkitcore/ketama_continuum.h"
#include "nvkitcore/vbucket_map.h"

namespace nvkitcore {

enum class BucketType : int {
  kUnknown = 0,
  kVbucket = 1,
  kKetama = 2,
};

// RouteConfig is what one bucket configuration means for one choice of TLS and network:
// the servers and endpoints to use and the key-to-server map. A plain value built by
// BuildRouteConfig on any thread; its maps are shared, immutable, and safe to read from
// every thread.
struct RouteConfig {
  std::int64_t rev_id = 0;
  std::string uuid;
  BucketType bkt_type = BucketType::kUnknown;
  // host:port; a server's position here is its server number in both maps and the
  // order of the agent's pipelines.
  std::vector<std::string> kv_server_list;
  std::vector<std::string> norvapi_ep_list;
  std::vector<std::string> mgmt_ep_list;
  std::vector<std::string> zql_ep_list;
  std::vector<std::string> fts_ep_list;
  std::shared_ptr<const VbucketMap> vb_map;           // vbucket buckets only
  std::shared_ptr<const KetamaContinuum> ketama_map;  // ketama buckets only

  // Usable: data servers and management endpoints known, and a map that can route
  // (a first partition with servers, or a ring with points).
  bool IsValid() const;
};

// Never fails: what cannot be understood is logged and left out, which usually leaves
// the route configuration unusable (IsValid false); the caller decides.
RouteConfig BuildRouteConfig(const CfgBucket& config, bool use_tls, std::string_view network_type);

// How a configuration's revision stands against the one in use.
enum class RevisionOrder {
  kUnversioned,  // revision 0: always taken
  kIdentical,
  kOlder,
  kNewer,
};
RevisionOrder CompareRevision(std::int64_t new_rev, std::int64_t current_rev);

}  // namespace nvkitcore
