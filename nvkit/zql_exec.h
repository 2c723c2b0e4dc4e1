#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opentracing/tracer.h>

#include "backup/utils/result.h"
#include "nvjson/value.h"
#include "nvkit/auth.h"
#include "nvkit/cluster.h"
#include "nvkit/http_client.h"
#include "nvkit/zql_query.h"
#include "nvkit/zql_results.h"

namespace nvkit {

// Everything one query request needs besides the query: the endpoint picked, the
// credentials, the time-out, the HTTP client and the tracer. Borrowed for one call.
struct ZqlRequestTarget {
  std::string endpoint;  // "http://host:port" or "https://host:port"
  std::vector<UserPassPair> creds;
  Duration timeout{0};
  const HttpClient* client = nullptr;
  opentracing::Tracer* tracer = nullptr;
};

// Sends a query to `target`: ad hoc, or through `cluster`'s prepared-statement cache
// (preparing the statement when it is not cached, and once more when the cached plan
// is refused with code 4050, 4070 or 5000).
backup::utils::Result<std::unique_ptr<QueryResults>> RunZqlQuery(
    Cluster& cluster, const ZqlRequestTarget& target, const opentracing::SpanContext* parent,
    const ZqlQuery& query, const QueryParams& params);

// One POST to "<endpoint>/query/service" with `options` as the JSON body; the answer
// as results, or its first error, or an HTTP error for a non-200 answer.
backup::utils::Result<std::unique_ptr<ZqlResults>> ExecuteZqlQuery(
    const ZqlRequestTarget& target, const opentracing::SpanContext* parent, nvjson::Object options);

// PREPAREs the statement of `options` and returns its cache entry.
backup::utils::Result<std::shared_ptr<const ZqlCache>> PrepareZqlQuery(
    const ZqlRequestTarget& target, const opentracing::SpanContext* parent,
    const nvjson::Object& options);

}  // namespace nvkit
