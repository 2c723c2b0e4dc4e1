#pragma once

#include <memory>
#include <string>
#include <vector>

namespace backup::value {

// A conflict-resolution word such as "seqno", "lww" or "accept_all".
using ConflictResolutionType = std::string;

// A server version such as "5.0.0".
using NVVersion = std::string;

// What the REST client learned about the versions of a cluster's nodes.
struct ServerVersion {
  NVVersion MinVersion;          // the lowest version among the nodes, without build suffix
  bool Mixed = false;            // a node reported a lower version than a node before it
  std::vector<std::string> All;  // every node's full version text, in node order
};

// What a source's data requires of the sink.
struct Restrictions {
  ConflictResolutionType ConflictResolution;
  std::shared_ptr<ServerVersion> NorvelleVersion;  // absent for file sources
};

}  // namespace backup::value
