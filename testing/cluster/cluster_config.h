#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/cluster/model.h"

namespace testcluster {

// What a TestCluster is built from: the model's spec plus what only the HTTP side keeps, the
// documents to preload and the TLS switch. Plain value type.
struct TestClusterOptions {
  ClusterSpec spec;
  bool tls = true;      // start the TLS listeners (certificates generated at start)
  std::string tls_dir;  // where the certificates go; empty: a temporary directory
  int created_bucket_partitions = 1024;  // partitions of buckets created over REST

  // Per bucket: documents to preload, design documents (id -> body), index definitions and
  // full-text index definitions (name -> definition).
  std::map<std::string, std::vector<Document>> documents;
  std::map<std::string, std::map<std::string, nlohmann::json>> design_docs;
  std::map<std::string, std::vector<nlohmann::json>> indexes;
  std::map<std::string, nlohmann::json> fts_indexes;

  // HTTP fault switches (RestFaults) by member name, applied at start.
  nlohmann::json rest_faults = nlohmann::json::object();
};

// Reads a configuration (the format of the emulator's README). False with *error on a member of
// the wrong type or an unknown value.
bool ParseClusterConfig(const nlohmann::json& config, TestClusterOptions* out, std::string* error);

}  // namespace testcluster
