#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/cluster/http_listener.h"
#include "testing/cluster/model.h"
#include "testing/cluster/rest_state.h"

namespace testcluster {

// QueryServer: the query service of one node over HTTP or HTTPS: statements POSTed as a JSON
// object (or a form) to /query/service, answered with the service's {"requestID", "results",
// "errors", "status", "metrics"} body. It understands index statements (CREATE [PRIMARY] INDEX,
// BUILD INDEX, DROP INDEX), whose definitions it keeps in the RestState, and SELECT (no rows);
// anything else is a syntax error. Authentication: Basic (a user, or a bucket's name and
// password) or the "creds" member. Lifetime and threads as RestServer.
class QueryServer {
 public:
  QueryServer(std::shared_ptr<Cluster> cluster, std::shared_ptr<RestState> state, int node,
              const std::string& cert_file = "", const std::string& key_file = "");
  ~QueryServer();
  QueryServer(const QueryServer&) = delete;
  QueryServer& operator=(const QueryServer&) = delete;

  bool Start(int port, std::string* error);
  int port() const { return listener_.port(); }
  void Stop();

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  // Runs one statement for `user`; fills results, or returns an error {code, msg} and HTTP status.
  struct Outcome {
    int http_status = 200;
    int code = 0;
    std::string msg;
    nlohmann::json results = nlohmann::json::array();
  };
  Outcome Run(const std::string& statement, const std::string& user);

  std::shared_ptr<Cluster> cluster_;
  std::shared_ptr<RestState> state_;
  const int node_;
  HttpListener listener_;
  std::atomic<bool> stopping_{false};
};

}  // namespace testcluster
