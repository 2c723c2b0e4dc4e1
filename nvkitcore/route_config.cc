/*
 * Turns one parsed bucket configuration into a RouteConfig: the data-server list, the service
 * endpoint lists and the key-to-server map. Configs with nodesExt go node by node through
 * AddExtendedNode, which picks the addresses for the chosen network and plain or TLS ports.
 * Configs without it go through AddLegacyNode and the vbucket server map, and are refused under
 * TLS. The map is built last from the assembled server list, so its server numbers follow
 * kv_server_list's order.
 */
#include "nvkitcore/route_config.h"

#include <fmt/format.h>

#include "nvkitcore/logging.h"

namespace nvkitcore {

namespace {

// Any locator other than these two names gives kUnknown, which IsValid rejects.
BucketType BucketTypeOf(const std::string& locator) {
  if (locator == "ketama") return BucketType::kKetama;
  if (locator == "vbucket") return BucketType::kVbucket;
  LogDebugf("Invalid nodeLocator {}", locator);
  return BucketType::kUnknown;
}

void AddExtendedNode(const CfgBucket& config, const CfgNodeExt& node, bool use_tls,
                     std::string_view network_type, RouteConfig* out) {
  const CfgNodeServices* ports = &node.Services;
  std::string host = node.Hostname;
  // For a network other than "default", that network's alternate hostname and ports replace the
  // node's own; a node without an entry for it is left out entirely.
  if (network_type != "default") {
    auto alt = node.AltAddresses.find(std::string(network_type));
    if (alt == node.AltAddresses.end()) {
      LogDebugf("Invalid config network type {}", network_type);
      return;
    }
    ports = &alt->second.Ports;
    host = alt->second.Hostname;
  }
  // An empty host takes config.SourceHostname. A host containing ':' is bracketed so that a port
  // can follow, so ::1 with kv port p becomes "[::1]:p".
  if (host.empty()) {
    host = config.SourceHostname;
  } else if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }

  const char* scheme = use_tls ? "https" : "http";
  // A zero port means no endpoint is added for that service on the chosen transport.
  std::uint16_t kv = use_tls ? ports->KvSsl : ports->Kv;
  std::uint16_t norvapi = use_tls ? ports->NorvapiSsl : ports->Norvapi;
  std::uint16_t mgmt = use_tls ? ports->MgmtSsl : ports->Mgmt;
  std::uint16_t zql = use_tls ? ports->ZqlSsl : ports->Zql;
  std::uint16_t fts = use_tls ? ports->FtsSsl : ports->Fts;
  if (kv != 0) out->kv_server_list.push_back(fmt::format("{}:{}", host, kv));
  // The norvapi endpoint carries the bucket name as its path.
  if (norvapi != 0) {
    out->norvapi_ep_list.push_back(
        fmt::format("{}://{}:{}/{}", scheme, host, norvapi, config.Name));
  }
  if (mgmt != 0) out->mgmt_ep_list.push_back(fmt::format("{}://{}:{}", scheme, host, mgmt));
  if (zql != 0) out->zql_ep_list.push_back(fmt::format("{}://{}:{}", scheme, host, zql));
  if (fts != 0) out->fts_ep_list.push_back(fmt::format("{}://{}:{}", scheme, host, fts));
}

void AddLegacyNode(const CfgNode& node, BucketType type, RouteConfig* out) {
  if (!node.NorvAPIBase.empty()) {
    std::string_view base = node.NorvAPIBase;
    // Keeps NorvAPIBase up to the first "%2B"; with none, find returns npos and substr keeps the
    // whole string.
    out->norvapi_ep_list.emplace_back(base.substr(0, base.find("%2B")));
  }
  if (!node.Hostname.empty()) out->mgmt_ep_list.push_back("http://" + node.Hostname);
  // Only ketama buckets take their data servers from the nodes, as host plus the "direct" port (0
  // when absent). Vbucket buckets already took theirs from the server map.
  if (type == BucketType::kKetama) {
    auto host = HostFromHostPort(node.Hostname);
    if (!host.ok()) {
      LogErrorf("Encountered invalid memcached host/port string. Ignoring node.");
      return;
    }
    auto direct = node.Ports.find("direct");
    int port = direct == node.Ports.end() ? 0 : direct->second;
    out->kv_server_list.push_back(fmt::format("{}:{}", *host, port));
  }
}

}  // namespace

RouteConfig BuildRouteConfig(const CfgBucket& config, bool use_tls, std::string_view network_type) {
  RouteConfig out;
  BucketType type = BucketTypeOf(config.NodeLocator);

  if (config.NodesExt) {
    for (const CfgNodeExt& node : *config.NodesExt) {
      AddExtendedNode(config, node, use_tls, network_type, &out);
    }
  } else {
    // This path builds only http endpoints, so under TLS it returns an empty RouteConfig, which
    // IsValid rejects.
    if (use_tls) {
      LogErrorf(
          "Received config without nodesExt while SSL is enabled.  Generating invalid config.");
      return RouteConfig();
    }
    if (type == BucketType::kVbucket) out.kv_server_list = config.VBucketServerMap.ServerList;
    for (const CfgNode& node : config.Nodes) AddLegacyNode(node, type, &out);
  }

  out.rev_id = config.Rev;
  out.uuid = config.UUID;
  out.bkt_type = type;
  if (type == BucketType::kVbucket) {
    out.vb_map = std::make_shared<const VbucketMap>(config.VBucketServerMap.VBucketMap,
                                                    config.VBucketServerMap.NumReplicas);
  } else if (type == BucketType::kKetama) {
    out.ketama_map =
        std::make_shared<const KetamaContinuum>(NewKetamaContinuum(out.kv_server_list));
  }
  return out;
}

bool RouteConfig::IsValid() const {
  if (kv_server_list.empty() || mgmt_ep_list.empty()) return false;
  switch (bkt_type) {
    case BucketType::kVbucket:
      // A vbucket map needs at least one partition, and its first partition needs at least one
      // server entry.
      return vb_map && !vb_map->entries().empty() && !vb_map->entries().front().empty();
    case BucketType::kKetama:
      return ketama_map && ketama_map->IsValid();
    default:
      return false;
  }
}

// Revision 0 is unversioned whatever the current revision is. Otherwise, for example, (5, 7) is
// kOlder, (7, 7) kIdentical and (8, 7) kNewer.
RevisionOrder CompareRevision(std::int64_t new_rev, std::int64_t current_rev) {
  if (new_rev == 0) return RevisionOrder::kUnversioned;
  if (new_rev == current_rev) return RevisionOrder::kIdentical;
  if (new_rev < current_rev) return RevisionOrder::kOlder;
  return RevisionOrder::kNewer;
}

}  // namespace nvkitcore
