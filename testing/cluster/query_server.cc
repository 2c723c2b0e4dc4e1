/*
 * Emulates one node's query service over HTTP. The constructor routes POSTs on /query/service and
 * /query to Serve, and a ping to a fixed empty object. Serve applies the delay and hang faults,
 * reads the request as JSON or as form parameters, and logs it in RestState. It then
 * authenticates, picks an outcome (an authentication or parse error, an injected error, or Run's
 * result) and renders the response body with metrics before recording the request in the cluster
 * log. Run parses the statement and applies index statements to the index definitions kept in
 * RestState. Stop sets stopping_, which lets a handler held by the hang fault return.
 */
#include "testing/cluster/query_server.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "testing/cluster/query_statement.h"

namespace testcluster {
namespace {

using json = nlohmann::json;

// Formats two 64-bit random values as hex groups of 8-4-4-4-12 digits; 36 characters and the
// terminator fit in 48 bytes. The mutex guards the generator, which every handler thread shares.
std::string RequestId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  uint64_t a = rng(), b = rng();
  char buf[48];
  std::snprintf(
      buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
      static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xffff),
      static_cast<unsigned long long>(a & 0xffff), static_cast<unsigned long long>(b >> 48),
      static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Durations as the service writes them ("1.234567ms").
std::string DurationText(std::chrono::nanoseconds d) {
  char buf[32];
  // Nanoseconds divided by a million give milliseconds with six decimals, so 1234567 ns becomes
  // "1.234567ms".
  std::snprintf(buf, sizeof buf, "%.6fms", static_cast<double>(d.count()) / 1e6);
  return buf;
}

}  // namespace

QueryServer::QueryServer(std::shared_ptr<Cluster> cluster, std::shared_ptr<RestState> state,
                         int node, const std::string& cert_file, const std::string& key_file)
    : cluster_(std::move(cluster)),
      state_(std::move(state)),
      node_(node),
      listener_(cert_file, key_file, 4) {
  httplib::Server& svr = listener_.server();
  svr.Post("/query/service",
           [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r); });
  svr.Post("/query", [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r); });
  svr.Get("/admin/ping", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
}

// Stop runs first because the registered handlers capture this.
QueryServer::~QueryServer() { Stop(); }

bool QueryServer::Start(int port, std::string* error) {
  // Binds to the serving node's own host from the cluster model, so each node's server listens on
  // its own address.
  return listener_.Start(cluster_->Node(node_).host, port, error);
}

void QueryServer::Stop() {
  // The flag is set before the listener stops, so a handler looping in the hang fault sees it and
  // returns.
  stopping_ = true;
  listener_.Stop();
}

QueryServer::Outcome QueryServer::Run(const std::string& statement, const std::string& user) {
  Outcome out;
  QueryStatement st = ParseQueryStatement(statement);
  // Fills the error fields of out and returns a copy of it, so every failure leaves results as an
  // empty array.
  auto fail = [&](int http, int code, std::string msg) {
    out.http_status = http;
    out.code = code;
    out.msg = std::move(msg);
    return out;
  };
  if (st.kind == QueryStatement::Kind::kInvalid) {
    // An empty error_near means the parser stopped at the end, as for the empty statement.
    return fail(400, 3000,
                "syntax error - at " + (st.error_near.empty() ? "end of input" : st.error_near));
  }
  // SELECT returns before the bucket and access checks, so it succeeds with no rows on any
  // keyspace.
  if (st.kind == QueryStatement::Kind::kSelect) return out;
  // The bucket is checked before access, so a user without rights to a missing bucket gets 12003
  // rather than 13014.
  if (!cluster_->FindBucket(st.keyspace)) {
    return fail(500, 12003,
                "Keyspace not found in CB datastore: default:" + st.keyspace +
                    " - cause: No bucket named " + st.keyspace);
  }
  if (!cluster_->MayAccess(user, st.keyspace)) {
    return fail(401, 13014,
                "User does not have credentials to run index commands. Add role "
                "query_manage_index on " +
                    st.keyspace + " to allow the query to run.");
  }
  switch (st.kind) {
    case QueryStatement::Kind::kCreateIndex:
    case QueryStatement::Kind::kCreatePrimaryIndex: {
      // An index name that already exists on the bucket answers 4300 and leaves the stored
      // definition as it was.
      if (state_->HasIndex(st.keyspace, st.index)) {
        return fail(500, 4300, "The index " + st.index + " already exists.");
      }
      const bool primary = st.kind == QueryStatement::Kind::kCreatePrimaryIndex;
      json def = {{"bucket", st.keyspace}, {"name", st.index},  {"isPrimary", primary},
                  {"using", "gsi"},        {"exprType", "ZQL"}, {"deferred", st.deferred},
                  {"defnId", RequestId()}};
      // Only secondary indexes store their keys, exactly as the parser returned them, including
      // any backquotes.
      if (!primary) def["secExprs"] = st.keys;
      state_->AddIndexDefinition(st.keyspace, def);
      return out;
    }
    case QueryStatement::Kind::kBuildIndex: {
      std::string missing;
      // BuildIndexes reports, through missing, a name it could not find.
      if (!state_->BuildIndexes(st.keyspace, st.keys, &missing)) {
        return fail(500, 12016, "Index Not Found - cause: GSI index " + missing + " not found.");
      }
      return out;
    }
    case QueryStatement::Kind::kDropIndex:
      if (!state_->RemoveIndex(st.keyspace, st.index)) {
        return fail(500, 12004, "Index Not Found - cause: GSI index " + st.index + " not found.");
      }
      return out;
    // SELECT and invalid statements have already returned above.
    default:
      return out;
  }
}

void QueryServer::Serve(const httplib::Request& req, httplib::Response& res) {
  // The start time is taken before the delay and hang faults, so the reported elapsed time
  // includes them.
  const auto started = std::chrono::steady_clock::now();
  if (int delay = state_->faults.delay_ms.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Polls every 5 ms until the hang fault is cleared or Stop is called.
  while (state_->faults.hang.load() && !stopping_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string request_id = RequestId();
  json request;
  if (req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
    // Parsing without exceptions marks a malformed body as discarded instead of throwing.
    request = json::parse(req.body, nullptr, false);
  } else {
    request = json::object();
    // Query-string and form parameters become string members, so a form request can carry
    // statement and client_context_id.
    for (const auto& [k, v] : req.params) request[k] = v;
  }
  // Only requests that parsed are logged to the RestState.
  if (!request.is_discarded()) state_->LogQuery(request);

  // Credentials: Basic authentication, else the first pair of "creds".
  std::string user, password;
  bool have_creds = false;
  // Basic authentication takes precedence; the creds member is read only when no Basic header is
  // present.
  if (auto auth = BasicAuthOf(req)) {
    user = auth->first;
    password = auth->second;
    have_creds = true;
  } else if (request.is_object() && request.contains("creds") && request["creds"].is_array() &&
             !request["creds"].empty() && request["creds"][0].is_object()) {
    const json& c = request["creds"][0];
    // "Username" is preferred and "user" is the fallback, and likewise "Password" and "pass"; a
    // missing pair gives empty strings.
    user = c.value("Username", c.value("user", ""));
    password = c.value("Password", c.value("pass", ""));
    have_creds = true;
  }

  Outcome out;
  // Authentication is checked first, so an unauthenticated request with a broken body answers 401,
  // not 400.
  if (!have_creds || state_->faults.refuse_auth.load() || cluster_->Faults().refuse_rest_auth ||
      !cluster_->Authenticate(user, password)) {
    out.http_status = 401;
    out.code = 10000;
    out.msg = "Authentication Failure";
  } else if (request.is_discarded() || !request.is_object()) {
    out.http_status = 400;
    out.code = 1100;
    out.msg = "Error parsing the request body";
  } else if (!request.contains("statement") || !request["statement"].is_string()) {
    out.http_status = 400;
    out.code = 1050;
    out.msg = "No statement or prepared value";
  } else if (int code = state_->faults.query_error_code.load(); code > 0) {
    out.http_status = 500;
    out.code = code;
    out.msg = "Injected failure for statement: " + request["statement"].get<std::string>();
  } else {
    out = Run(request["statement"].get<std::string>(), user);
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  json body = {{"requestID", request_id}};
  // The client context id is echoed under a differently spelled key.
  if (request.is_object() && request.contains("client_context_id")) {
    body["clientContextID"] = request["client_context_id"];
  }
  body["signature"] = {{"*", "*"}};
  body["results"] = out.results;
  int status = out.http_status;
  // A non-zero code yields a single-entry errors array and status "fatal", whatever the HTTP
  // status.
  if (out.code != 0) {
    body["errors"] = json::array({{{"code", out.code}, {"msg", out.msg}}});
    body["status"] = "fatal";
  } else {
    body["status"] = "success";
  }
  // A forced HTTP status overrides the outcome: the errors are removed and the status becomes
  // "errors", even for a request that succeeded.
  if (int forced = state_->faults.query_http_status.load(); forced > 0) {
    status = forced;
    body.erase("errors");
    body["status"] = "errors";
  }
  json metrics = {{"elapsedTime", DurationText(elapsed)},
                  {"executionTime", DurationText(elapsed)},
                  {"resultCount", out.results.size()},
                  {"resultSize", out.results.dump().size() > 2 ? out.results.dump().size() : 0}};
  if (body.contains("errors")) metrics["errorCount"] = 1;
  body["metrics"] = metrics;
  res.status = status;
  res.set_content(body.dump(), "application/json; version=7.1.0");

  RequestRecord r;
  // The service name tells TLS from plain listeners in the request log.
  r.service = listener_.tls() ? "query-tls" : "query";
  r.node = node_;
  r.op = "POST " + req.target;
  if (request.is_object() && request.contains("statement") && request["statement"].is_string()) {
    r.key = request["statement"].get<std::string>();
  }
  // The logged status is the one sent, including a forced one.
  r.status = static_cast<uint16_t>(status);
  r.user = user;
  cluster_->LogRequest(std::move(r));
}

}  // namespace testcluster
