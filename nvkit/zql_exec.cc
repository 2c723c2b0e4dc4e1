/*
 * Sends query requests to a query service over HTTP and lays a prepared-statement cache over them.
 * ExecuteZqlQuery fills in the time-out and credentials, POSTs the options as JSON, and turns the
 * decoded answer into results or an error. PrepareZqlQuery runs a PREPARE through it and keeps the
 * plan's name and encoding. RunZqlQuery adds the parameters, then sends the statement as is or
 * swaps it for a cached or freshly prepared plan. When a tracer is given, spans cover execution,
 * preparation, dispatch and streaming.
 */
#include "nvkit/zql_exec.h"

#include "backup/utils/duration.h"
#include "backup/utils/url.h"
#include "nvjson/encoder.h"
#include "nvjson/record.h"
#include "nvkit/duration_text.h"
#include "nvkit/errors.h"
#include "nvkit/logging.h"
#include "nvkit/zql_response.h"

namespace nvkit {
namespace {

using backup::utils::MakeError;

// A span that finishes when it goes out of scope.
class ScopedSpan {
 public:
  // With no tracer, no span exists and context() returns null, so nested spans begin without a
  // parent.
  ScopedSpan(opentracing::Tracer* tracer, const char* name,
             const opentracing::SpanContext* parent) {
    if (tracer == nullptr) return;
    if (parent != nullptr) {
      span_ = tracer->StartSpan(name, {opentracing::ChildOf(parent)});
    } else {
      span_ = tracer->StartSpan(name);
    }
  }
  ~ScopedSpan() {
    // Finishing in the destructor makes the span last exactly as long as the enclosing scope.
    if (span_) span_->Finish();
  }
  const opentracing::SpanContext* context() const { return span_ ? &span_->context() : nullptr; }

 private:
  std::unique_ptr<opentracing::Span> span_;
};

// Only a multi-error carrying code 4050, 4070 or 5000 makes RunZqlQuery prepare again. Every other
// error, including ones that are not multi-errors, is returned as is.
bool RetryablePlanError(const Error& err) {
  const auto* multi = err.As<ZqlMultiError>();
  if (multi == nullptr) return false;
  const std::uint32_t code = multi->Code();
  return code == 4050 || code == 4070 || code == 5000;
}

// Replaces the statement of `options` by the prepared plan of `entry`.
void UsePlan(nvjson::Object& options, const ZqlCache& entry) {
  // The statement is removed so that the request carries only the plan name and the encoded plan.
  options.Erase("statement");
  options.Set("prepared", nvjson::Value(entry.name));
  options.Set("encoded_plan", nvjson::Value(entry.encodedPlan));
}

}  // namespace

backup::utils::Result<std::unique_ptr<ZqlResults>> ExecuteZqlQuery(
    const ZqlRequestTarget& target, const opentracing::SpanContext* parent,
    nvjson::Object options) {
  const std::string url = target.endpoint + "/query/service";

  // A string "timeout" option replaces the target's time-out and is sent unchanged, e.g. "90s".
  // One that fails to parse, such as "soon", ends the call before any request is made. When the
  // option is absent or not a string, the target's time-out is written in as text, e.g. 75s as
  // "1m15s".
  Duration timeout = target.timeout;
  const nvjson::Value* given = options.Find("timeout");
  if (given != nullptr && given->is_string()) {
    auto parsed = ParseDuration(given->as_string());
    if (!parsed.ok()) return parsed.error();
    timeout = *parsed;
  } else {
    options.Set("timeout", nvjson::Value(backup::utils::FormatDuration(timeout)));
  }

  // Two or more pairs travel in the body as "creds" objects. Exactly one pair becomes basic
  // authentication further down, and none sends credentials in neither place.
  if (target.creds.size() > 1) {
    nvjson::Array creds;
    for (const UserPassPair& pair : target.creds) {
      nvjson::Object entry;
      entry.Set("Username", nvjson::Value(pair.Username));
      entry.Set("Password", nvjson::Value(pair.Password));
      creds.emplace_back(std::move(entry));
    }
    options.Set("creds", nvjson::Value(std::move(creds)));
  }

  HttpRequest request;
  request.method = "POST";
  request.url = url;
  // This runs after the timeout and creds members are set, so the encoded body includes them.
  auto body = nvjson::Encode(nvjson::Value(std::move(options)));
  if (!body.ok()) return body.error();
  request.body = std::move(*body);
  request.headers.emplace_back("Content-Type", "application/json");
  if (target.creds.size() == 1) {
    request.basic_auth = std::make_pair(target.creds[0].Username, target.creds[0].Password);
  }

  HttpClient plain;
  // Without a client on the target, a default-constructed local client serves this one call.
  const HttpClient& client = target.client != nullptr ? *target.client : plain;
  // The lambda bounds the "dispatch" span to the HTTP exchange alone.
  backup::utils::Result<HttpResponse> response = [&] {
    ScopedSpan dispatch(target.tracer, "dispatch", parent);
    return DoHttpWithTimeout(client, request, timeout);
  }();
  // Transport failures, time-outs among them, return here before the status is examined.
  if (!response.ok()) return response.error();

  ZqlResponse answer;
  {
    ScopedSpan streaming(target.tracer, "streaming", parent);
    // An answer body that does not decode as a response record, such as HTML, fails here whatever
    // the status.
    if (Error err = nvjson::DecodeRecord(response->body, &answer)) return err;
  }

  // Errors in the answer take precedence over the status: a 200 carrying errors still fails, and a
  // 500 carrying errors reports them. An empty errors array counts as none.
  if (!answer.Errors.empty()) return MakeError<ZqlMultiError>(std::move(answer.Errors));
  if (response->status != 200) {
    return MakeError<ViewError>("HTTP Error",
                                "Status code was " + std::to_string(response->status) + ".");
  }

  QueryResultMetrics metrics;
  // Missing or unparsable durations are only logged, and the metric keeps its default.
  if (auto elapsed = ParseDuration(answer.Metrics.ElapsedTime); elapsed.ok()) {
    metrics.ElapsedTime = *elapsed;
  } else {
    LogDebugf("Failed to parse elapsed time duration ({})", elapsed.error().Message());
  }
  if (auto execution = ParseDuration(answer.Metrics.ExecutionTime); execution.ok()) {
    metrics.ExecutionTime = *execution;
  } else {
    LogDebugf("Failed to parse execution time duration ({})", execution.error().Message());
  }
  metrics.ResultCount = answer.Metrics.ResultCount;
  metrics.ResultSize = answer.Metrics.ResultSize;
  metrics.MutationCount = answer.Metrics.MutationCount;
  metrics.SortCount = answer.Metrics.SortCount;
  metrics.ErrorCount = answer.Metrics.ErrorCount;
  metrics.WarningCount = answer.Metrics.WarningCount;

  std::string source;
  if (auto parsed = backup::utils::ParseUrl(url); parsed.ok()) {
    source = parsed->host;
  } else {
    LogWarnf("Failed to parse ZQL source address");
  }

  return std::make_unique<ZqlResults>(std::move(answer.Results), std::move(answer.RequestId),
                                      std::move(answer.ClientContextId), metrics,
                                      std::move(source));
}

// Works on a copy, so the caller's options keep their statement. A missing or non-string statement
// yields the text "PREPARE " alone. The plan is read through One from the answer's result row.
backup::utils::Result<std::shared_ptr<const ZqlCache>> PrepareZqlQuery(
    const ZqlRequestTarget& target, const opentracing::SpanContext* parent,
    const nvjson::Object& options) {
  nvjson::Object prepare = options;
  const nvjson::Value* statement = options.Find("statement");
  const std::string text =
      statement != nullptr && statement->is_string() ? statement->as_string() : std::string();
  prepare.Set("statement", nvjson::Value("PREPARE " + text));
  auto results = ExecuteZqlQuery(target, parent, std::move(prepare));
  if (!results.ok()) return results.error();
  ZqlPrepData data;
  if (Error err = (*results)->One(IntoRecord(&data))) return err;
  return std::make_shared<const ZqlCache>(ZqlCache{data.Name, data.EncodedPlan});
}

// Positional parameters go in as "args", named ones as members prefixed with "$". Any other form
// of params adds nothing.
backup::utils::Result<std::unique_ptr<QueryResults>> RunZqlQuery(
    Cluster& cluster, const ZqlRequestTarget& target, const opentracing::SpanContext* parent,
    const ZqlQuery& query, const QueryParams& params) {
  nvjson::Object options = query.options;
  if (const auto* args = std::get_if<nvjson::Array>(&params)) {
    options.Set("args", nvjson::Value(*args));
  } else if (const auto* named = std::get_if<nvjson::Object>(&params)) {
    for (const nvjson::Member& m : *named) options.Set("$" + m.name, m.value);
  }

  // Every execution runs in its own "execute" span, whose context becomes the parent of the
  // dispatch and streaming spans.
  auto execute = [&](nvjson::Object opts) -> backup::utils::Result<std::unique_ptr<QueryResults>> {
    ScopedSpan span(target.tracer, "execute", parent);
    auto results = ExecuteZqlQuery(target, span.context(), std::move(opts));
    if (!results.ok()) return results.error();
    return std::unique_ptr<QueryResults>(std::move(*results));
  };

  // Ad hoc queries bypass the cache and need no statement text.
  if (query.adHoc) return execute(std::move(options));

  const nvjson::Value* statement = options.Find("statement");
  // The statement text is the cache key; without a string statement, nothing is sent.
  if (statement == nullptr || !statement->is_string()) return ErrCliInternalError();
  const std::string text = statement->as_string();

  if (std::shared_ptr<const ZqlCache> cached = cluster.CachedStatement(text)) {
    // Works on a copy because `options` still needs its statement if the plan has to be prepared
    // again below.
    nvjson::Object opts = options;
    UsePlan(opts, *cached);
    auto results = execute(std::move(opts));
    // A retryable refusal falls through to exactly one more prepare. The execution that follows is
    // returned even if it is refused again.
    if (results.ok() || !RetryablePlanError(results.error())) return results;
    // The cluster no longer knows the cached plan: prepare it afresh, once.
  }

  backup::utils::Result<std::shared_ptr<const ZqlCache>> prepared = [&] {
    ScopedSpan span(target.tracer, "prepare", parent);
    // The PREPARE is built from the query's own options, so the parameters added above are not
    // sent with it.
    return PrepareZqlQuery(target, span.context(), query.options);
  }();
  if (!prepared.ok()) return prepared.error();
  // The cache entry is replaced before the new plan runs, so it stays cached even when that
  // execution fails.
  cluster.StoreStatement(text, *prepared);
  UsePlan(options, **prepared);
  return execute(std::move(options));
}

}  // namespace nvkit
