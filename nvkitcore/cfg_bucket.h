#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "nvjson/record.h"

namespace nvkitcore {

// The bucket configuration document the cluster sends (over KV, the HTTP configuration
// stream or a not-my-vbucket answer), decoded strictly: a member of the wrong JSON type
// fails the whole document. Plain values: built by ParseConfig on any thread, then only
// read; copy them freely.

struct CfgDDocs {
  std::string URI;
};

struct CfgVBucketServerMap {
  std::string HashAlgorithm;  // ignored: keys always hash with NvCrc
  int NumReplicas = 0;
  std::vector<std::string> ServerList;  // host:port
  // Per partition: active server number, then replicas; -1 means no server.
  std::vector<std::vector<int>> VBucketMap;
};

struct CfgNode {
  int ClusterCompatibility = 0;
  std::string ClusterMembership;
  std::string NorvAPIBase;
  std::string Hostname;
  std::map<std::string, double> InterestingStats;
  double MCDMemoryAllocated = 0;
  double MCDMemoryReserved = 0;
  double MemoryFree = 0;
  double MemoryTotal = 0;
  std::string OS;
  std::map<std::string, int> Ports;  // "direct": the node's KV port
  std::string Status;
  int Uptime = 0;  // travels as an integer inside a JSON string
  std::string Version;
  bool ThisNode = false;
};

// Service ports of one node; 0 when the node does not offer the service.
struct CfgNodeServices {
  std::uint16_t Kv = 0;
  std::uint16_t Norvapi = 0;
  std::uint16_t Mgmt = 0;
  std::uint16_t Zql = 0;
  std::uint16_t Fts = 0;
  std::uint16_t KvSsl = 0;
  std::uint16_t NorvapiSsl = 0;
  std::uint16_t MgmtSsl = 0;
  std::uint16_t ZqlSsl = 0;
  std::uint16_t FtsSsl = 0;
};

struct CfgNodeAltAddress {
  CfgNodeServices Ports;
  std::string Hostname;
};

struct CfgNodeExt {
  CfgNodeServices Services;
  std::string Hostname;  // may be empty: the host the document came from
  std::map<std::string, CfgNodeAltAddress> AltAddresses;
};

struct CfgBucket {
  std::int64_t Rev = 0;        // 0: unversioned
  std::string SourceHostname;  // not in the JSON: set by ParseConfig
  std::vector<std::string> Capabilities;
  std::string CapabilitiesVersion;
  std::string Name;
  std::string NodeLocator;  // "vbucket" or "ketama"
  std::string URI;
  std::string StreamingURI;
  std::string UUID;
  CfgDDocs DDocs;
  CfgVBucketServerMap VBucketServerMap;
  std::vector<CfgNode> Nodes;
  // Present (even empty) selects the extended node path; absent or null the legacy one.
  std::optional<std::vector<CfgNodeExt>> NodesExt;

  bool Supports(std::string_view capability) const;
  bool SupportsMcfg() const { return Supports("mcfg"); }
};

const nvjson::Fields<CfgDDocs>& JsonFields(const CfgDDocs*);
const nvjson::Fields<CfgVBucketServerMap>& JsonFields(const CfgVBucketServerMap*);
const nvjson::Fields<CfgNode>& JsonFields(const CfgNode*);
const nvjson::Fields<CfgNodeServices>& JsonFields(const CfgNodeServices*);
const nvjson::Fields<CfgNodeAltAddress>& JsonFields(const CfgNodeAltAddress*);
const nvjson::Fields<CfgNodeExt>& JsonFields(const CfgNodeExt*);
const nvjson::Fields<CfgBucket>& JsonFields(const CfgBucket*);

// Decodes a configuration document received from `source_host`: every "$HOST" in the
// text becomes `source_host` first. A JSON or type error is returned as is.
backup::utils::Result<CfgBucket> ParseConfig(std::string_view document,
                                             std::string_view source_host);

// The host of "host:port", bracketed again when it holds a colon (IPv6), so that it can
// stand in front of ":port" once more.
backup::utils::Result<std::string> HostFromHostPort(std::string_view hostport);

}  // namespace nvkitcore
