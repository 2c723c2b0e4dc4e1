/*
 * Decoding of the bucket configuration document: each JsonFields overload, chosen by the pointer
 * type of its argument, lists the JSON member names of one struct and the fields they fill, and
 * nvjson::DecodeRecord decodes against these lists. ParseConfig works in three steps on the raw
 * text: it replaces each "$HOST" with the source host, decodes the result, then records the source
 * host in the bucket. HostFromHostPort is a separate helper that takes the host back out of
 * "host:port" so it can be joined to a port again.
 */
#include "nvkitcore/cfg_bucket.h"

#include <algorithm>

#include "backup/utils/url.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;
using nvjson::Field;
using nvjson::Fields;

const Fields<CfgDDocs>& JsonFields(const CfgDDocs*) {
  // Function-local statics: each list is built once, on first use, even when several threads
  // decode at once, and returned by reference to every later decode.
  static const Fields<CfgDDocs> fields{Field("uri", &CfgDDocs::URI)};
  return fields;
}

const Fields<CfgVBucketServerMap>& JsonFields(const CfgVBucketServerMap*) {
  static const Fields<CfgVBucketServerMap> fields{
      Field("hashAlgorithm", &CfgVBucketServerMap::HashAlgorithm),
      Field("numReplicas", &CfgVBucketServerMap::NumReplicas),
      Field("serverList", &CfgVBucketServerMap::ServerList),
      Field("vBucketMap", &CfgVBucketServerMap::VBucketMap),
  };
  return fields;
}

const Fields<CfgNode>& JsonFields(const CfgNode*) {
  // "uptime" is marked kQuoted, so its integer must come inside a JSON string: "12" gives 12,
  // while a bare 12 or "twelve" fails the whole document. Members not listed, such as an unknown
  // "somethingNew", are skipped rather than refused.
  static const Fields<CfgNode> fields{
      Field("clusterCompatibility", &CfgNode::ClusterCompatibility),
      Field("clusterMembership", &CfgNode::ClusterMembership),
      Field("norvApiBase", &CfgNode::NorvAPIBase),
      Field("hostname", &CfgNode::Hostname),
      Field("interestingStats", &CfgNode::InterestingStats),
      Field("mcdMemoryAllocated", &CfgNode::MCDMemoryAllocated),
      Field("mcdMemoryReserved", &CfgNode::MCDMemoryReserved),
      Field("memoryFree", &CfgNode::MemoryFree),
      Field("memoryTotal", &CfgNode::MemoryTotal),
      Field("os", &CfgNode::OS),
      Field("ports", &CfgNode::Ports),
      Field("status", &CfgNode::Status),
      Field("uptime", &CfgNode::Uptime, nvjson::kQuoted),
      Field("version", &CfgNode::Version),
      Field("thisNode", &CfgNode::ThisNode),
  };
  return fields;
}

const Fields<CfgNodeServices>& JsonFields(const CfgNodeServices*) {
  // The fields are std::uint16_t, so a port outside 0..65535 (65536 or -1) fails the document; a
  // service the node does not list stays 0.
  static const Fields<CfgNodeServices> fields{
      Field("kv", &CfgNodeServices::Kv),
      Field("norvapi", &CfgNodeServices::Norvapi),
      Field("mgmt", &CfgNodeServices::Mgmt),
      Field("zql", &CfgNodeServices::Zql),
      Field("fts", &CfgNodeServices::Fts),
      Field("kvSSL", &CfgNodeServices::KvSsl),
      Field("norvapiSSL", &CfgNodeServices::NorvapiSsl),
      Field("mgmtSSL", &CfgNodeServices::MgmtSsl),
      Field("zqlSSL", &CfgNodeServices::ZqlSsl),
      Field("ftsSSL", &CfgNodeServices::FtsSsl),
  };
  return fields;
}

const Fields<CfgNodeAltAddress>& JsonFields(const CfgNodeAltAddress*) {
  static const Fields<CfgNodeAltAddress> fields{
      Field("ports", &CfgNodeAltAddress::Ports),
      Field("hostname", &CfgNodeAltAddress::Hostname),
  };
  return fields;
}

const Fields<CfgNodeExt>& JsonFields(const CfgNodeExt*) {
  static const Fields<CfgNodeExt> fields{
      Field("services", &CfgNodeExt::Services),
      Field("hostname", &CfgNodeExt::Hostname),
      Field("alternateAddresses", &CfgNodeExt::AltAddresses),
  };
  return fields;
}

const Fields<CfgBucket>& JsonFields(const CfgBucket*) {
  // SourceHostname has no entry: it is not read from JSON but set by ParseConfig after decoding.
  // An absent or null "nodesExt" leaves the optional unset, while [] sets it to an empty list.
  static const Fields<CfgBucket> fields{
      Field("rev", &CfgBucket::Rev),
      Field("bucketCapabilities", &CfgBucket::Capabilities),
      Field("bucketCapabilitiesVer", &CfgBucket::CapabilitiesVersion),
      Field("name", &CfgBucket::Name),
      Field("nodeLocator", &CfgBucket::NodeLocator),
      Field("uri", &CfgBucket::URI),
      Field("streamingUri", &CfgBucket::StreamingURI),
      Field("uuid", &CfgBucket::UUID),
      Field("ddocs", &CfgBucket::DDocs),
      Field("vBucketServerMap", &CfgBucket::VBucketServerMap),
      Field("nodes", &CfgBucket::Nodes),
      Field("nodesExt", &CfgBucket::NodesExt),
  };
  return fields;
}

bool CfgBucket::Supports(std::string_view capability) const {
  // Exact, case-sensitive match against each entry: "mcf" does not match "mcfg", nor "DCP" match
  // "dcp"; a document without bucketCapabilities supports nothing.
  return std::find(Capabilities.begin(), Capabilities.end(), capability) != Capabilities.end();
}

Result<CfgBucket> ParseConfig(std::string_view document, std::string_view source_host) {
  // Matched case-sensitively: "$host" stays as written.
  static constexpr std::string_view kPlaceholder = "$HOST";
  std::string text;
  text.reserve(document.size());
  size_t pos = 0;
  while (true) {
    size_t hit = document.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    text.append(document.substr(pos, hit - pos));
    text.append(source_host);
    pos = hit + kPlaceholder.size();
  }
  // The rest after the last placeholder, which is the whole document when there is none.
  text.append(document.substr(pos));

  CfgBucket bucket;
  // A JSON or type error is returned unchanged, and no partly decoded bucket is returned with it.
  if (Error e = nvjson::DecodeRecord(text, &bucket)) return e;
  // Keeps the host exactly as given, brackets included, e.g. "[::1]".
  bucket.SourceHostname = std::string(source_host);
  return bucket;
}

Result<std::string> HostFromHostPort(std::string_view hostport) {
  auto split = backup::utils::SplitHostPort(hostport);
  if (!split.ok()) return split.error();
  if (split->host.find(':') != std::string::npos) return "[" + split->host + "]";
  return std::move(split->host);
}

}  // namespace nvkitcore
