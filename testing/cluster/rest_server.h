#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/cluster/http_listener.h"
#include "testing/cluster/model.h"
#include "testing/cluster/rest_state.h"

namespace testcluster {

// Which HTTP service of a node a RestServer plays.
enum class RestService {
  kMgmt,   // management: pools, node services, buckets (read, create, edit), streams, versions
  kViews,  // views: design documents
  kIndex,  // secondary indexes: index metadata read and restore
  kFts,    // full-text: index definitions
};
const char* RestServiceName(RestService service);

// RestServer: one HTTP or HTTPS listener of one node for one service, bound to the node's
// 127.0.0.x address. Every request needs Basic authentication with a user of the cluster (or a
// bucket's name and password); refusals are answered 401, missing bucket rights 403 with the
// cluster's {"message","permissions"} body. Reads and changes the shared Cluster and RestState.
// Lifetime: Start once, Stop (or the destructor) ends open configuration streams and joins every
// worker. Start/Stop from the owner's thread; handlers run on the listener's pool.
class RestServer {
 public:
  // cert_file/key_file empty: plain HTTP.
  RestServer(std::shared_ptr<Cluster> cluster, std::shared_ptr<RestState> state, int node,
             RestService service, const std::string& cert_file = "",
             const std::string& key_file = "");
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // port 0: a free port. Returns false with *error when it cannot listen.
  bool Start(int port, std::string* error);
  int port() const { return listener_.port(); }
  void Stop();

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;

  void Routes();
  void MgmtRoutes();
  void ViewsRoutes();
  void IndexRoutes();
  void FtsRoutes();

  // Shared checks. Each returns false after filling `res` with the refusal.
  bool Authorised(const Req& req, Res& res);
  bool MayUseBucket(const Req& req, Res& res, const std::string& bucket, const char* permission);
  std::string UserOf(const Req& req) const;
  void LogRequest(const Req& req, int status);

  nlohmann::json NodeObject(int index, const std::string& bucket_suffix) const;
  // The bucket as the bucket list and bucket reads show it; null when missing. `consume_warmup`:
  // this read counts against the bucket's readiness countdown.
  nlohmann::json BucketObject(const std::string& name, bool consume_warmup) const;

  void GetPools(const Req& req, Res& res);
  void GetPoolsDefault(const Req& req, Res& res);
  void GetNodeServices(const Req& req, Res& res);
  void GetBuckets(const Req& req, Res& res);
  void GetBucket(const Req& req, Res& res);
  void CreateBucket(const Req& req, Res& res);
  void EditBucket(const Req& req, Res& res);
  void DeleteBucket(const Req& req, Res& res);
  void StreamBucket(const Req& req, Res& res, bool terse);
  void GetDesignDocs(const Req& req, Res& res);
  void PutDesignDoc(const Req& req, Res& res);
  void GetDesignDoc(const Req& req, Res& res);
  void GetIndexMetadata(const Req& req, Res& res);
  void RestoreIndexMetadata(const Req& req, Res& res);
  void PutFullTextIndex(const Req& req, Res& res);
  void GetFullTextIndexes(const Req& req, Res& res);
  void GetFullTextIndex(const Req& req, Res& res);

  // One step of a configuration stream: writes the next configuration (or a heartbeat) into
  // the sink; false ends the stream.
  struct StreamState;
  bool StreamStep(StreamState& st, httplib::DataSink& sink);

  std::shared_ptr<Cluster> cluster_;
  std::shared_ptr<RestState> state_;
  const int node_;
  const RestService service_;
  HttpListener listener_;
  std::atomic<bool> stopping_{false};
};

}  // namespace testcluster
