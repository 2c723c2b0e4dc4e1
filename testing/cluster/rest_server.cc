/*
 * Emulates one node's management, views, index or full-text HTTP service over a shared Cluster
 * model and RestState. Routes installs a pre-routing hook that applies the delay and hang faults
 * and checks Basic authentication, and a post-routing hook that logs each answer. It then adds the
 * routes of the chosen service and finally catch-alls that answer 404. Handlers read and change
 * buckets in the Cluster and design documents, index definitions, full-text definitions and
 * warm-up counters in RestState. Configuration streams are chunked responses driven by StreamStep,
 * which waits on the cluster's configuration generation. Stop sets stopping_ so that hung hooks
 * and stream loops return.
 */
#include "testing/cluster/rest_server.h"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "testing/cluster/bucket_settings.h"

namespace testcluster {
namespace {

using json = nlohmann::json;

constexpr const char* kNotFound = "Requested resource not found.\r\n";

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content(kNotFound, "text/plain");
}

// The management type a bucket shows: the model keeps the same names.
std::string RestTypeOf(const BucketSpec& spec) { return spec.type; }

std::string ModelTypeOf(const std::string& rest_type) { return rest_type; }

// Builds the settings from the JSON stored on the spec plus the name, type, password and replica
// count kept as separate fields.
BucketSettings SettingsOf(const BucketSpec& spec) {
  return SettingsFromJson(spec.name, RestTypeOf(spec), spec.password, spec.replicas, spec.settings);
}

FormValues FormOf(const httplib::Request& req) {
  FormValues form;
  // req.params is a multimap, so pairs come out ordered by key with duplicates kept.
  for (const auto& [k, v] : req.params) form.emplace_back(k, v);
  return form;
}

// Returns 32 hex digits without dashes; the mutex guards the generator shared by all handler
// threads.
std::string RandomUuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Marks both streaming prefixes so that the post-routing hook does not log a stream a second time.
bool IsStreamPath(const std::string& path) {
  return path.rfind("/pools/default/bs/", 0) == 0 ||
         path.rfind("/pools/default/bucketsStreaming/", 0) == 0;
}

}  // namespace

const char* RestServiceName(RestService service) {
  switch (service) {
    case RestService::kMgmt:
      return "rest";
    case RestService::kViews:
      return "views";
    case RestService::kIndex:
      return "index";
    case RestService::kFts:
      return "fts";
  }
  // Reached only for a value outside the enumerators.
  return "rest";
}

RestServer::RestServer(std::shared_ptr<Cluster> cluster, std::shared_ptr<RestState> state, int node,
                       RestService service, const std::string& cert_file,
                       const std::string& key_file)
    : cluster_(std::move(cluster)),
      state_(std::move(state)),
      node_(node),
      service_(service),
      // Every open configuration stream holds a worker, so the management pool is larger.
      listener_(cert_file, key_file, service == RestService::kMgmt ? 32 : 4) {
  Routes();
}

RestServer::~RestServer() { Stop(); }

bool RestServer::Start(int port, std::string* error) {
  // Binds to the serving node's host from the cluster model.
  return listener_.Start(cluster_->Node(node_).host, port, error);
}

void RestServer::Stop() {
  // Set before the listener stops, so loops in the hang fault and in StreamStep see it and return.
  stopping_ = true;
  listener_.Stop();
}

std::string RestServer::UserOf(const Req& req) const {
  auto auth = BasicAuthOf(req);
  // Without Basic authentication the user is empty, and MayAccess decides what the empty user may
  // see.
  return auth ? auth->first : std::string();
}

void RestServer::LogRequest(const Req& req, int status) {
  RequestRecord r;
  // A TLS listener logs its service with a "-tls" suffix, e.g. "rest-tls".
  r.service = std::string(RestServiceName(service_)) + (listener_.tls() ? "-tls" : "");
  r.node = node_;
  r.op = req.method + " " + req.target;
  r.status = static_cast<uint16_t>(status);
  r.user = UserOf(req);
  // The bucket is taken from the first path capture, and a bucket parameter, as the index routes
  // use, takes precedence over it.
  if (req.matches.size() > 1) r.bucket = req.matches[1];
  if (req.has_param("bucket")) r.bucket = req.get_param_value("bucket");
  cluster_->LogRequest(std::move(r));
}

bool RestServer::Authorised(const Req& req, Res& res) {
  auto auth = BasicAuthOf(req);
  // Credentials must be present, neither refusal fault may be set, and the cluster must accept the
  // pair; both users and bucket credentials pass here.
  bool ok = auth.has_value() && !state_->faults.refuse_auth.load() &&
            !cluster_->Faults().refuse_rest_auth &&
            cluster_->Authenticate(auth->first, auth->second);
  if (!ok) {
    res.status = 401;
    // Only the status and the challenge header are set; no body is written.
    res.set_header("WWW-Authenticate", "Basic realm=\"Norvelle Server\"");
  }
  return ok;
}

bool RestServer::MayUseBucket(const Req& req, Res& res, const std::string& bucket,
                              const char* permission) {
  // The forbid_buckets fault answers 403 for every bucket regardless of the user.
  if (!state_->faults.forbid_buckets.load() && cluster_->MayAccess(UserOf(req), bucket)) {
    return true;
  }
  SendJson(res, 403,
           {{"message", "Forbidden. User needs the following permissions"},
            {"permissions", {"cluster.bucket[" + bucket + "]." + permission}}});
  return false;
}

void RestServer::Routes() {
  httplib::Server& svr = listener_.server();
  // Runs before any route, so the faults and authentication cover every path, unknown ones
  // included.
  svr.set_pre_routing_handler([this](const Req& req, Res& res) {
    if (int delay = state_->faults.delay_ms.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    if (state_->faults.hang.load()) {
      // held counts requests waiting in the hang, so the number currently held can be read from
      // the fault state.
      state_->faults.held.fetch_add(1);
      while (state_->faults.hang.load() && !stopping_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      state_->faults.held.fetch_sub(1);
    }
    if (!Authorised(req, res)) {
      LogRequest(req, res.status);
      // Handled stops routing, so no route runs for an unauthenticated request.
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Each answer is logged before it is sent, so a client that got it finds it in the log.
  svr.set_post_routing_handler([this](const Req& req, Res& res) {
    if (res.status == 200 && IsStreamPath(req.path)) return;  // logged when the stream started
    // An unset status (-1) is logged as 200.
    LogRequest(req, res.status == -1 ? 200 : res.status);
  });
  switch (service_) {
    case RestService::kMgmt:
      MgmtRoutes();
      break;
    case RestService::kViews:
      ViewsRoutes();
      break;
    case RestService::kIndex:
      IndexRoutes();
      break;
    case RestService::kFts:
      FtsRoutes();
      break;
  }
  // Everything else is unknown here; routed, so that it is logged like the rest.
  auto unknown = [](const Req&, Res& res) { SendNotFound(res); };
  // httplib tries handlers in the order they were added, so these patterns must come after the
  // service routes or they would answer everything.
  svr.Get(".*", unknown);
  svr.Post(".*", unknown);
  svr.Put(".*", unknown);
  svr.Delete(".*", unknown);
}

void RestServer::MgmtRoutes() {
  httplib::Server& svr = listener_.server();
  svr.Get("/pools", [this](const Req& q, Res& r) { GetPools(q, r); });
  // /versions gets the same body as /pools.
  svr.Get("/versions", [this](const Req& q, Res& r) { GetPools(q, r); });
  svr.Get("/pools/default", [this](const Req& q, Res& r) { GetPoolsDefault(q, r); });
  svr.Get("/pools/default/nodeServices", [this](const Req& q, Res& r) { GetNodeServices(q, r); });
  svr.Get("/pools/default/buckets", [this](const Req& q, Res& r) { GetBuckets(q, r); });
  svr.Post("/pools/default/buckets", [this](const Req& q, Res& r) { CreateBucket(q, r); });
  svr.Get(R"(/pools/default/buckets/([^/]+))", [this](const Req& q, Res& r) { GetBucket(q, r); });
  svr.Post(R"(/pools/default/buckets/([^/]+))", [this](const Req& q, Res& r) { EditBucket(q, r); });
  svr.Delete(R"(/pools/default/buckets/([^/]+))",
             [this](const Req& q, Res& r) { DeleteBucket(q, r); });
  svr.Get(R"(/pools/default/buckets/([^/]+)/ddocs)",
          [this](const Req& q, Res& r) { GetDesignDocs(q, r); });
  // The terse stream sends the KV configuration with placeholders; the other sends the full
  // management bucket object.
  svr.Get(R"(/pools/default/bs/([^/]+))",
          [this](const Req& q, Res& r) { StreamBucket(q, r, true); });
  svr.Get(R"(/pools/default/bucketsStreaming/([^/]+))",
          [this](const Req& q, Res& r) { StreamBucket(q, r, false); });
}

void RestServer::ViewsRoutes() {
  httplib::Server& svr = listener_.server();
  svr.Get(R"(/pools/default/buckets/([^/]+)/ddocs)",
          [this](const Req& q, Res& r) { GetDesignDocs(q, r); });
  // The second capture keeps the "_design/" prefix, so stored ids include it.
  svr.Put(R"(/norVelle/([^/]+)/(_design/.+))",
          [this](const Req& q, Res& r) { PutDesignDoc(q, r); });
  svr.Get(R"(/norVelle/([^/]+)/(_design/.+))",
          [this](const Req& q, Res& r) { GetDesignDoc(q, r); });
}

void RestServer::IndexRoutes() {
  httplib::Server& svr = listener_.server();
  svr.Get("/getIndexMetadata", [this](const Req& q, Res& r) { GetIndexMetadata(q, r); });
  svr.Post("/restoreIndexMetadata", [this](const Req& q, Res& r) { RestoreIndexMetadata(q, r); });
}

void RestServer::FtsRoutes() {
  httplib::Server& svr = listener_.server();
  svr.Get("/api/index", [this](const Req& q, Res& r) { GetFullTextIndexes(q, r); });
  svr.Put(R"(/api/index/([^/]+))", [this](const Req& q, Res& r) { PutFullTextIndex(q, r); });
  svr.Get(R"(/api/index/([^/]+))", [this](const Req& q, Res& r) { GetFullTextIndex(q, r); });
}

// ------------------------------------------------------------------------------ management

json RestServer::NodeObject(int index, const std::string& bucket_suffix) const {
  // Port fields are 0 for services the node does not run; the remaining figures are fixed.
  // thisNode is true only for the serving node.
  NodeSpec n = cluster_->Node(index);
  auto url = [&](const char* scheme, uint16_t port) {
    // bucket_suffix is appended after the port, so pool-level callers pass "" and get a bare base
    // URL.
    return std::string(scheme) + "://" + n.host + ":" + std::to_string(port) + "/" + bucket_suffix;
  };
  json services = json::array();
  if (n.fts) services.push_back("fts");
  if (n.index) services.push_back("index");
  if (n.kv) services.push_back("kv");
  if (n.query) services.push_back("zql");
  json o = {{"hostname", n.host + ":" + std::to_string(n.rest_port)},
            {"thisNode", index == node_},
            {"clusterMembership", "active"},
            {"recoveryType", "none"},
            {"status", "healthy"},
            {"otpNode", "ns_1@" + n.host},
            {"version", n.version},
            {"os", "x86_64-unknown-linux-gnu"},
            {"uptime", "3600"},
            {"clusterCompatibility", 458753},
            {"memoryTotal", 17179869184.0},
            {"memoryFree", 8589934592.0},
            {"mcdMemoryReserved", 13107.0},
            {"mcdMemoryAllocated", 13107.0},
            {"interestingStats", json::object()},
            {"services", services},
            {"ports",
             {{"direct", n.kv ? n.kv_port : 0},
              {"proxy", 0},
              {"httpsMgmt", n.rest_tls_port},
              {"httpsCAPI", n.views ? n.views_tls_port : 0},
              {"distTCP", 21100},
              {"distTLS", 21150}}}};
  if (n.views && n.views_port != 0) o["norvApiBase"] = url("http", n.views_port);
  if (n.views && n.views_tls_port != 0) o["norvApiBaseHTTPS"] = url("https", n.views_tls_port);
  return o;
}

// Starts from the cluster's configuration for the serving node without placeholders and overlays
// the rendered settings. It then replaces nodes with entries for KV nodes only. It returns null
// for an unknown bucket or a configuration that does not parse.
json RestServer::BucketObject(const std::string& name, bool consume_warmup) const {
  auto bucket = cluster_->FindBucket(name);
  if (!bucket) return nullptr;
  std::string cfg_text = cluster_->BucketConfigJson(name, node_, false);
  json o = json::parse(cfg_text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return nullptr;
  BucketSpec spec = bucket->Spec();
  RenderBucketSettings(SettingsOf(spec), o);
  // Readiness: every node answers "warmup" until the bucket's countdown runs out.
  bool warming = consume_warmup ? state_->WarmingUp(name) : state_->IsWarmingUp(name);
  json nodes = json::array();
  for (int i = 0; i < cluster_->NodeCount(); ++i) {
    NodeSpec n = cluster_->Node(i);
    if (!n.kv) continue;
    // The views base for a bucket is its name, an escaped plus and the bucket's uuid.
    json node = NodeObject(i, name + "%2B" + spec.uuid);
    node["status"] = warming ? "warmup" : "healthy";
    if (!n.views || n.views_port == 0) node.erase("norvApiBase");
    node["replication"] = 1;
    nodes.push_back(node);
  }
  o["nodes"] = nodes;
  o["localRandomKeyUri"] = "/pools/default/buckets/" + name + "/localRandomKey";
  o["stats"] = {{"uri", "/pools/default/buckets/" + name + "/stats"},
                {"directoryURI", "/pools/default/buckets/" + name + "/statsDirectory"},
                {"nodeStatsListURI", "/pools/default/buckets/" + name + "/nodes"}};
  // Counts only live documents, so tombstones do not show in itemCount.
  const double items = static_cast<double>(bucket->LiveCount());
  o["basicStats"] = {{"quotaPercentUsed", 0.0},
                     {"opsPerSec", 0},
                     {"diskFetches", 0},
                     {"itemCount", items},
                     {"diskUsed", 0},
                     {"dataUsed", 0},
                     {"memUsed", 0},
                     {"vbActiveNumNonResident", 0}};
  return o;
}

void RestServer::GetPools(const Req&, Res& res) {
  NodeSpec n = cluster_->Node(node_);
  // Every pool URI and the top-level uuid use the same cluster uuid from RestState.
  SendJson(res, 200,
           {{"isAdminCreds", true},
            {"isROAdminCreds", false},
            {"isEnterprise", true},
            {"allowedServices", {"kv", "zql", "index", "fts"}},
            {"implementationVersion", n.version},
            {"componentsVersion", {{"ns_server", n.version}}},
            {"pools",
             {{{"name", "default"},
               {"uri", "/pools/default?uuid=" + state_->cluster_uuid()},
               {"streamingUri", "/poolsStreaming/default?uuid=" + state_->cluster_uuid()}}}},
            {"uuid", state_->cluster_uuid()}});
}

void RestServer::GetPoolsDefault(const Req&, Res& res) {
  json nodes = json::array();
  for (int i = 0; i < cluster_->NodeCount(); ++i) nodes.push_back(NodeObject(i, ""));
  SendJson(res, 200,
           {{"name", "default"},
            {"clusterName", ""},
            {"nodes", nodes},
            {"buckets",
             {{"uri", "/pools/default/buckets?v=" + std::to_string(cluster_->Revision()) +
                          "&uuid=" + state_->cluster_uuid()}}},
            {"rebalanceStatus", "none"},
            {"balanced", true},
            {"rev", cluster_->Revision()},
            {"nodeStatusesUri", "/nodeStatuses"},
            {"storageTotals",
             {{"ram", {{"total", 17179869184.0}, {"quotaTotal", 8589934592.0}}},
              {"hdd", {{"total", 107374182400.0}, {"free", 53687091200.0}}}}}});
}

void RestServer::GetNodeServices(const Req&, Res& res) {
  json ext = json::array();
  // Written without placeholders, so every host appears literally.
  for (int i = 0; i < cluster_->NodeCount(); ++i) ext.push_back(cluster_->NodeExtJson(i, false));
  SendJson(res, 200,
           {{"rev", cluster_->Revision()},
            {"nodesExt", ext},
            {"clusterCapabilitiesVer", {1, 0}},
            {"clusterCapabilities", {{"zql", {"enhancedPreparedStatements"}}}}});
}

void RestServer::GetBuckets(const Req& req, Res& res) {
  json list = json::array();
  const std::string user = UserOf(req);
  for (const auto& b : cluster_->Buckets()) {
    // A user sees the buckets it may use, as on a cluster with role-based access.
    if (!cluster_->MayAccess(user, b->Name())) continue;
    json o = BucketObject(b->Name(), false);
    // A bucket deleted after Buckets() was read renders as null and is skipped.
    if (!o.is_null()) list.push_back(std::move(o));
  }
  SendJson(res, 200, list);
}

void RestServer::GetBucket(const Req& req, Res& res) {
  const std::string name = req.matches[1];
  // Existence is checked before access, so an unknown bucket answers 404 even to a user without
  // rights.
  if (!cluster_->FindBucket(name)) return SendNotFound(res);
  if (!MayUseBucket(req, res, name, "settings!read")) return;
  json o = BucketObject(name, true);
  if (o.is_null()) return SendNotFound(res);
  SendJson(res, 200, o);
}

void RestServer::CreateBucket(const Req& req, Res& res) {
  const std::string name = req.get_param_value("name");
  // Access is checked only when a name is given; a missing name is left to the form validation.
  if (!name.empty() && !MayUseBucket(req, res, name, "settings!write")) return;
  auto [settings, errors] = ApplyBucketForm(FormOf(req), nullptr);
  if (errors.empty() && cluster_->FindBucket(settings.name)) {
    errors["name"] = "Bucket with given name already exists";
  }
  if (!errors.empty()) return SendJson(res, 400, FormErrorsBody(errors));
  BucketSpec spec;
  spec.name = settings.name;
  spec.type = ModelTypeOf(settings.bucket_type);
  // The partition count of new buckets comes from a fault setting, so tests can create buckets
  // with few partitions.
  spec.num_partitions = state_->faults.created_bucket_partitions.load();
  spec.replicas = static_cast<int>(settings.replica_number);
  spec.password = settings.sasl_password;
  spec.settings = SettingsToJson(settings);
  std::string why = cluster_->CreateBucket(spec);
  if (!why.empty()) return SendJson(res, 400, FormErrorsBody({{"name", why}}));
  // A new bucket starts warming up with the configured number of reads before it reports healthy.
  state_->StartWarmup(spec.name, state_->faults.warmup_reads.load());
  // 202 with a Location header and no body.
  res.status = 202;
  res.set_header("Location", "/pools/default/buckets/" + spec.name);
}

void RestServer::EditBucket(const Req& req, Res& res) {
  const std::string name = req.matches[1];
  auto bucket = cluster_->FindBucket(name);
  if (!bucket) return SendNotFound(res);
  if (!MayUseBucket(req, res, name, "settings!write")) return;
  BucketSettings current = SettingsOf(bucket->Spec());
  // The form is applied over the current settings, so fields it does not carry keep their values.
  auto [settings, errors] = ApplyBucketForm(FormOf(req), &current);
  if (!errors.empty()) return SendJson(res, 400, FormErrorsBody(errors));
  std::string why = cluster_->EditBucket(name, SettingsToJson(settings), settings.sasl_password,
                                         static_cast<int>(settings.replica_number));
  if (!why.empty()) return SendJson(res, 400, FormErrorsBody({{"name", why}}));
  // An edit restarts the warm-up countdown as if the bucket were new.
  state_->StartWarmup(name, state_->faults.warmup_reads.load());
  res.status = 200;
}

void RestServer::DeleteBucket(const Req& req, Res& res) {
  const std::string name = req.matches[1];
  if (!cluster_->FindBucket(name)) return SendNotFound(res);
  if (!MayUseBucket(req, res, name, "delete")) return;
  cluster_->DeleteBucket(name);
  // Sets the deleted bucket's warm-up count to 0.
  state_->StartWarmup(name, 0);
  res.status = 200;
}

// ------------------------------------------------------------------------------ streams

struct RestServer::StreamState {
  std::string bucket;
  bool terse = true;
  int sent = 0;
  uint64_t generation = 0;
  std::string last;
};

void RestServer::StreamBucket(const Req& req, Res& res, bool terse) {
  const std::string name = req.matches[1];
  // The hide faults answer 404, so clients must fall back to another stream or to polling.
  if (state_->faults.hide_bucket_stream.load() ||
      (terse && state_->faults.hide_terse_stream.load())) {
    return SendNotFound(res);
  }
  if (!cluster_->FindBucket(name)) return SendNotFound(res);
  if (!MayUseBucket(req, res, name, "settings!read")) return;
  // Logged here with 200 because the post-routing hook skips stream paths that answered 200.
  LogRequest(req, 200);
  auto st = std::make_shared<StreamState>();
  st->bucket = name;
  st->terse = terse;
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json; charset=utf-8",
      [this, st](size_t, httplib::DataSink& sink) { return StreamStep(*st, sink); });
}

namespace {

// cpp-httplib 0.11 writes stream chunks through state it shares between connections
// (ThreadSanitizer sees two streams' chunk writes meet in one of the library's globals), so
// stream writes are made one at a time. Streams carry little, and a stalled client is bounded by
// the library's write time-out.
std::mutex& StreamWriteMutex() {
  static std::mutex mu;
  return mu;
}

// Every chunk write and completion takes the same process-wide lock.
bool SinkWrite(httplib::DataSink& sink, const std::string& data) {
  std::lock_guard<std::mutex> lock(StreamWriteMutex());
  return sink.write(data.data(), data.size());
}

bool SinkDone(httplib::DataSink& sink) {
  std::lock_guard<std::mutex> lock(StreamWriteMutex());
  sink.done();
  return true;
}

}  // namespace

// The first call sends the current configuration at once. Later calls wait in 100 ms slices for a
// new generation, so Stop is noticed within about that time.
bool RestServer::StreamStep(StreamState& st, httplib::DataSink& sink) {
  // Each configuration is followed by four line feeds, as the cluster separates them; the same
  // four line feeds, sent on a quiet stream every second, find clients that went away.
  static const std::string kSeparator = "\n\n\n\n";
  auto render = [&]() -> std::string {
    if (st.terse) return cluster_->BucketConfigJson(st.bucket, node_, true);
    json o = BucketObject(st.bucket, false);
    return o.is_null() ? std::string() : o.dump();
  };
  const int max_configs = state_->faults.stream_max_configs.load();
  // With a limit of 1, the first call sends one configuration and the second ends the stream.
  if (max_configs > 0 && st.sent >= max_configs) {
    return SinkDone(sink);
  }
  if (st.sent == 0) {
    st.generation = cluster_->ConfigGeneration();
    st.last = render();
    // An empty rendering means the bucket is gone, so the stream ends without sending anything.
    if (st.last.empty()) {
      return SinkDone(sink);
    }
    ++st.sent;
    std::string chunk = st.last + kSeparator;
    return SinkWrite(sink, chunk);
  }
  // Each call returns after one write, so the quiet timer restarts on every call.
  auto quiet_since = std::chrono::steady_clock::now();
  while (!stopping_.load()) {
    uint64_t gen = cluster_->WaitForConfigChange(st.generation, std::chrono::milliseconds(100));
    if (stopping_.load()) break;
    if (gen != st.generation) {
      st.generation = gen;
      std::string text = render();
      if (text.empty()) {  // the bucket is gone
        return SinkDone(sink);
      }
      // A new generation can come from a change to another bucket; identical text is not sent
      // again, and the wait continues.
      if (text != st.last) {
        st.last = std::move(text);
        ++st.sent;
        std::string chunk = st.last + kSeparator;
        return SinkWrite(sink, chunk);
      }
    }
    // After a second with nothing new, only the separator is written.
    if (std::chrono::steady_clock::now() - quiet_since >= std::chrono::seconds(1)) {
      return SinkWrite(sink, kSeparator);
    }
  }
  // Returning false after Stop ends the stream without marking it done.
  return false;
}

// ------------------------------------------------------------------------------ views

void RestServer::GetDesignDocs(const Req& req, Res& res) {
  const std::string name = req.matches[1];
  if (!cluster_->FindBucket(name)) return SendNotFound(res);
  if (!MayUseBucket(req, res, name, "views!read")) return;
  // Written by hand so that each document's text goes out exactly as it came in.
  std::string body = "{\"rows\":[";
  bool first = true;
  for (const auto& d : state_->DesignDocs(name)) {
    const std::string base = "/pools/default/buckets/" + name + "/ddocs/" + d.id + "/controller/";
    // Only the id and revision are built as JSON; the stored body is spliced in as it came.
    json meta = {{"id", d.id}, {"rev", d.rev}};
    json controllers = {{"compact", base + "compactView"},
                        {"setUpdateMinChanges", base + "setUpdateMinChanges"}};
    if (!first) body += ",";
    first = false;
    body += "{\"doc\":{\"meta\":" + meta.dump() + ",\"json\":" + d.body +
            "},\"controllers\":" + controllers.dump() + "}";
  }
  body += "]}";
  res.status = 200;
  res.set_content(body, "application/json");
}

void RestServer::PutDesignDoc(const Req& req, Res& res) {
  const std::string name = req.matches[1];
  const std::string id = req.matches[2];
  auto bucket = cluster_->FindBucket(name);
  if (!bucket) return SendJson(res, 404, {{"error", "not_found"}, {"reason", "missing"}});
  if (!MayUseBucket(req, res, name, "views!write")) return;
  // Design documents are accepted only for buckets of one type.
  if (RestTypeOf(bucket->Spec()) != "durabin") {
    return SendJson(
        res, 400,
        {{"error", "bad_request"}, {"reason", "Views are supported only on durabin buckets"}});
  }
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return SendJson(res, 400, {{"error", "bad_request"}, {"reason", "invalid UTF-8 JSON"}});
  }
  // The body must be an object, and views, if present, must be an object; nothing else in it is
  // checked.
  if (body.contains("views") && !body["views"].is_object()) {
    return SendJson(
        res, 400,
        {{"error", "invalid_design_document"}, {"reason", "Field `views` is not a json object."}});
  }
  // The raw request text is stored, not the parsed object, so a later read returns it byte for
  // byte.
  state_->PutDesignDoc(name, id, req.body);
  SendJson(res, 201, {{"ok", true}, {"id", id}});
}

void RestServer::GetDesignDoc(const Req& req, Res& res) {
  const std::string name = req.matches[1];
  const std::string id = req.matches[2];
  // Ids are compared with their "_design/" prefix, as captured from the path.
  if (!MayUseBucket(req, res, name, "views!read")) return;
  for (const auto& d : state_->DesignDocs(name)) {
    if (d.id == id) {
      res.status = 200;
      return res.set_content(d.body, "application/json");
    }
  }
  SendJson(res, 404, {{"error", "not_found"}, {"reason", "missing"}});
}

// ------------------------------------------------------------------------------ indexes

void RestServer::GetIndexMetadata(const Req& req, Res& res) {
  // The bucket comes from a query parameter rather than from the path.
  const std::string name = req.get_param_value("bucket");
  if (!cluster_->FindBucket(name)) {
    return SendJson(res, 400, {{"code", "error"}, {"error", "Bucket " + name + " not found"}});
  }
  if (!MayUseBucket(req, res, name, "zql.index!list")) return;
  // The definitions belong to the first node that runs the index service.
  json metadata = json::array();
  bool first = true;
  for (int i = 0; i < cluster_->NodeCount(); ++i) {
    NodeSpec n = cluster_->Node(i);
    if (!n.index) continue;
    json defs = json::array();
    // Definitions are listed under the first index node only. Other index nodes appear with empty
    // lists, and a cluster without index nodes returns an empty metadata array.
    if (first) {
      for (const auto& d : state_->IndexDefinitions(name)) defs.push_back(d);
      first = false;
    }
    metadata.push_back({{"indexerId", "idx-" + n.host},
                        {"indexerHostname", n.host + ":" + std::to_string(n.index_port)},
                        {"definitions", defs},
                        {"instances", json::array()}});
  }
  SendJson(
      res, 200,
      {{"version", 1}, {"code", "success"}, {"error", ""}, {"result", {{"metadata", metadata}}}});
}

void RestServer::RestoreIndexMetadata(const Req& req, Res& res) {
  const std::string name = req.get_param_value("bucket");
  if (!cluster_->FindBucket(name)) {
    return SendJson(res, 400, {{"code", "error"}, {"error", "Bucket " + name + " not found"}});
  }
  if (!MayUseBucket(req, res, name, "zql.index!create")) return;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("metadata") ||
      !body["metadata"].is_array()) {
    return SendJson(
        res, 400,
        {{"code", "error"}, {"error", "Unable to process the index metadata in the request"}});
  }
  for (const auto& m : body["metadata"]) {
    // Entries that are not objects or have no definitions array are skipped without an error.
    if (!m.is_object() || !m.contains("definitions") || !m["definitions"].is_array()) continue;
    for (json d : m["definitions"]) {
      if (!d.is_object()) continue;
      const std::string index = d.value("name", "");
      // An index that already exists in the bucket is kept as it is.
      if (index.empty() || state_->HasIndex(name, index)) continue;
      // Each restored definition is pointed at this bucket and given a new defnId, whatever the
      // request carried.
      d["bucket"] = name;
      d["defnId"] = RandomUuid();
      state_->AddIndexDefinition(name, d);
    }
  }
  SendJson(res, 200, {{"code", "success"}, {"error", ""}});
}

// ------------------------------------------------------------------------------ full text

void RestServer::PutFullTextIndex(const Req& req, Res& res) {
  const std::string name = req.matches[1];
  json def = json::parse(req.body, nullptr, false);
  auto fail = [&](const std::string& why) {
    SendJson(res, 400, {{"error", "rest_create_index: " + why}, {"status", "fail"}});
  };
  // A body that does not parse, a missing or empty type, and a name that differs from the path are
  // each refused with 400.
  if (def.is_discarded() || !def.is_object()) return fail("failed to parse index definition");
  if (!def.contains("type") || !def["type"].is_string() || def["type"].get<std::string>().empty()) {
    return fail("index type is required");
  }
  if (def.contains("name") && def["name"] != name) {
    return fail("index name in the definition does not match the path");
  }
  const std::string source_type = def.value("sourceType", "");
  const std::string source_name = def.value("sourceName", "");
  // The source bucket is checked for existence and access only when sourceType names the cluster's
  // own buckets; other source types are stored unchecked.
  if (source_type == "norvelle") {
    if (!cluster_->FindBucket(source_name)) {
      return fail("error creating index: " + name +
                  ", err: manager_api: CreateIndex, Prepare failed, err: bucket not found");
    }
    if (!MayUseBucket(req, res, source_name, "fts!write")) return;
  }
  // Kept as sent, so that the definition reads back digit for digit.
  state_->PutFullTextIndex(name, req.body);
  // The returned uuid is new on each call and is not stored with the definition.
  SendJson(res, 200, {{"status", "ok"}, {"uuid", RandomUuid()}});
}

void RestServer::GetFullTextIndexes(const Req&, Res& res) {
  std::string defs = "{";
  bool first = true;
  for (const auto& [name, def] : state_->FullTextIndexes()) {
    if (!first) defs += ",";
    first = false;
    // Names are escaped by the JSON library, while each stored definition is spliced in as the
    // text that was sent.
    defs += json(name).dump() + ":" + def;
  }
  defs += "}";
  res.status = 200;
  res.set_content(
      "{\"status\":\"ok\",\"indexDefs\":{\"uuid\":" + json(state_->cluster_uuid()).dump() +
          ",\"indexDefs\":" + defs + ",\"implVersion\":\"5.6.0\"}}",
      "application/json");
}

void RestServer::GetFullTextIndex(const Req& req, Res& res) {
  const std::string name = req.matches[1];
  auto all = state_->FullTextIndexes();
  auto it = all.find(name);
  if (it == all.end()) {
    // An unknown index answers 400, not 404, with the message a client expects.
    return SendJson(
        res, 400, {{"error", "rest_auth: preparePerms, err: index not found"}, {"status", "fail"}});
  }
  res.status = 200;
  res.set_content("{\"status\":\"ok\",\"indexDef\":" + it->second + "}", "application/json");
}

}  // namespace testcluster
