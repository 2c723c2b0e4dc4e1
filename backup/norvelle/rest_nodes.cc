/*
 * Reads the cluster's node list and turns it into base URLs for the key-value, views, index and
 * full-text services. GetClusterNodes fetches the node services answer, decodes it through the
 * JsonFields tables into Node records, and fills an empty host name with the host of the client's
 * own address. ServiceHost chooses a scheme and a port field from the service and secure_, then
 * returns the first node in answer order that has that port set. The four ...Host methods wrap
 * ServiceHost, so each call fetches the node list anew.
 */
#include <fmt/format.h>

#include "backup/norvelle/rest_client.h"
#include "backup/utils/url.h"

namespace backup::norvelle {

using utils::Error;
using utils::MakeError;
using utils::Result;

// Maps each service's plain and TLS port keys to NodeServices members. ServiceHost takes a port of
// 0 to mean the node does not run that service.
const nvjson::Fields<NodeServices>& JsonFields(const NodeServices*) {
  static const nvjson::Fields<NodeServices> fields{
      nvjson::Field("norvapi", &NodeServices::Norvapi),
      nvjson::Field("norvapiSSL", &NodeServices::NorvapiSSL),
      nvjson::Field("kv", &NodeServices::KV),
      nvjson::Field("kvSSL", &NodeServices::KVSSL),
      nvjson::Field("mgmt", &NodeServices::Management),
      nvjson::Field("mgmtSSL", &NodeServices::ManagementSSL),
      nvjson::Field("fts", &NodeServices::FullText),
      nvjson::Field("ftsSSL", &NodeServices::FullTextSSL),
      nvjson::Field("indexHttp", &NodeServices::SecondaryIndex),
      nvjson::Field("indexHttps", &NodeServices::SecondaryIndexSSL),
      nvjson::Field("zql", &NodeServices::ZQL),
      nvjson::Field("zqlSSL", &NodeServices::ZQLSSL)};
  return fields;
}

const nvjson::Fields<Node>& JsonFields(const Node*) {
  static const nvjson::Fields<Node> fields{nvjson::Field("hostname", &Node::Hostname),
                                           nvjson::Field("services", &Node::Services)};
  return fields;
}

namespace {

struct NodeServicesAnswer {
  std::vector<Node> nodesExt;
};
const nvjson::Fields<NodeServicesAnswer>& JsonFields(const NodeServicesAnswer*) {
  static const nvjson::Fields<NodeServicesAnswer> fields{
      nvjson::Field("nodesExt", &NodeServicesAnswer::nodesExt)};
  return fields;
}

}  // namespace

Result<std::vector<Node>> RestClient::GetClusterNodes() const {
  // The node list comes from the one address the client was built with.
  const std::string url = host_ + "/pools/default/nodeServices";
  auto response = ExecuteGet(url);
  if (!response.ok()) return response.error();
  const std::string shown = utils::RedactUrlText(url);
  NodeServicesAnswer answer;
  if (Error err = nvjson::DecodeRecord(response->body, &answer)) {
    return MakeError<RestClientError>("GET", shown, err);
  }
  auto address = utils::ParseUrl(host_);
  if (!address.ok()) return MakeError<RestClientError>("GET", shown, address.error());
  auto split = utils::SplitHostPort(address->host);
  if (!split.ok()) return MakeError<RestClientError>("GET", shown, split.error());
  for (Node& node : answer.nodesExt) {
    // Only empty names are filled in; names the answer gives are kept as they are.
    if (node.Hostname.empty()) node.Hostname = split->host;
  }
  return std::move(answer.nodesExt);
}

Result<std::string> RestClient::ServiceHost(Service service) const {
  auto nodes = GetClusterNodes();
  if (!nodes.ok()) return nodes.error();
  const char* name = "";
  const char* scheme = "";
  // Points at the NodeServices member holding the wanted port, so one loop below serves every
  // service.
  int64_t NodeServices::*port = nullptr;
  switch (service) {
    case Service::kKv:
      name = "kv";
      // Key-value gets its own scheme names instead of http and https.
      scheme = secure_ ? "norvelles" : "norvelle";
      port = secure_ ? &NodeServices::KVSSL : &NodeServices::KV;
      break;
    case Service::kViews:
      name = "views";
      scheme = secure_ ? "https" : "http";
      port = secure_ ? &NodeServices::NorvapiSSL : &NodeServices::Norvapi;
      break;
    case Service::kIndexer:
      name = "indexer";
      scheme = secure_ ? "https" : "http";
      port = secure_ ? &NodeServices::SecondaryIndexSSL : &NodeServices::SecondaryIndex;
      break;
    case Service::kFullText:
      name = "full text";
      scheme = secure_ ? "https" : "http";
      port = secure_ ? &NodeServices::FullTextSSL : &NodeServices::FullText;
      break;
  }
  for (const Node& node : *nodes) {
    // The first node with a non-zero port wins, in answer order. When node 0 runs no index
    // service, IndexerHost returns node 1's address.
    if (node.Services.*port != 0) {
      // An IPv6 host name is bracketed so that its port stays apart from it.
      std::string port_text = std::to_string(node.Services.*port);
      // A name that already starts with '[' is used as it stands; every other name goes through
      // JoinHostPort.
      std::string hostport = !node.Hostname.empty() && node.Hostname[0] == '['
                                 ? node.Hostname + ":" + port_text
                                 : utils::JoinHostPort(node.Hostname, port_text);
      return fmt::format("{}://{}", scheme, hostport);
    }
  }
  // The service name goes into the message, for example "Service `views` is not available on
  // target cluster". GetViews, GetGSI and FullTextIndexes turn this error into an empty result.
  return MakeError<ServiceNotAvailableError>(name);
}

Result<std::string> RestClient::KvHost() const { return ServiceHost(Service::kKv); }
Result<std::string> RestClient::ViewsHost() const { return ServiceHost(Service::kViews); }
Result<std::string> RestClient::IndexerHost() const { return ServiceHost(Service::kIndexer); }
Result<std::string> RestClient::FullTextHost() const { return ServiceHost(Service::kFullText); }

}  // namespace backup::norvelle
