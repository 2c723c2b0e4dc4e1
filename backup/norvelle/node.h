#pragma once

#include <cstdint>
#include <string>

#include "nvjson/record.h"

namespace backup::norvelle {

// A node's service ports as the node-services answer reports them; 0 when the node does
// not run the service or does not offer it over TLS. Norvapi is the views port.
struct NodeServices {
  int64_t Norvapi = 0;
  int64_t NorvapiSSL = 0;
  int64_t KV = 0;
  int64_t KVSSL = 0;
  int64_t Management = 0;
  int64_t ManagementSSL = 0;
  int64_t FullText = 0;
  int64_t FullTextSSL = 0;
  int64_t SecondaryIndex = 0;
  int64_t SecondaryIndexSSL = 0;
  int64_t ZQL = 0;
  int64_t ZQLSSL = 0;
};

// One element of the node-services answer.
struct Node {
  std::string Hostname;
  NodeServices Services;
};

// Member tables ("norvapi", "kvSSL", "indexHttps", ...; "hostname", "services").
const nvjson::Fields<NodeServices>& JsonFields(const NodeServices*);
const nvjson::Fields<Node>& JsonFields(const Node*);

}  // namespace backup::norvelle
