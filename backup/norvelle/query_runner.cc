/*
 * Runs index statements through a cluster's query service one after another and stops at the first
 * failure. QueryWithTlsSkipVerify does the work; Query and the function returned by QueryRunnerFor
 * only fix its TLS flag. The bucket must be opened before any statement runs, and a scope guard
 * closes it however the loop ends.
 */
#include "backup/norvelle/query_runner.h"

#include <memory>

#include "backup/norvelle/conn_str.h"
#include "nvkit/cluster.h"

namespace backup::norvelle {

utils::Error QueryWithTlsSkipVerify(const std::string& host, const std::string& bucket,
                                    const std::string& username, const std::string& password,
                                    const Roots& roots, const std::vector<value::ZQLQuery>& queries,
                                    bool tls_skip_verify) {
  // An empty list returns before connecting, so no address is ever contacted.
  if (queries.empty()) return {};

  auto cluster = nvkit::Connect(ServiceConnStr(host, tls_skip_verify));
  if (!cluster.ok()) return cluster.error();
  // Without roots, no certificates are added and the client's default trust applies.
  if (roots) (*cluster)->TrustRoots(roots->certs());
  (*cluster)->SetAuthenticator(std::make_shared<nvkit::PasswordAuthenticator>(username, password));

  auto opened = (*cluster)->OpenBucket(bucket, "");
  if (!opened.ok()) return opened.error();
  std::shared_ptr<nvkit::Bucket> b = std::move(*opened);
  // Closed on every path out; its result says nothing about the statements.
  struct Closer {
    nvkit::Bucket& b;
    ~Closer() { b.Close(); }
  } closer{*b};

  for (const value::ZQLQuery& q : queries) {
    nvkit::ZqlQuery query = nvkit::ZqlQuery::FromString(q.Statement);
    // Scan consistency is set per statement, so each one is sent as "not_bounded".
    query.Consistency(nvkit::ConsistencyMode::kNotBounded);
    auto results = b->ExecuteZqlQuery(query);
    if (!results.ok()) return results.error();
  }
  return {};
}

utils::Error Query(const std::string& host, const std::string& bucket, const std::string& username,
                   const std::string& password, const Roots& roots,
                   const std::vector<value::ZQLQuery>& queries) {
  return QueryWithTlsSkipVerify(host, bucket, username, password, roots, queries, false);
}

QueryFunc QueryRunnerFor(bool tls_skip_verify) {
  // The flag is captured by value, so the runner does not depend on the caller's variable.
  return [tls_skip_verify](const std::string& host, const std::string& bucket,
                           const std::string& username, const std::string& password,
                           const Roots& roots, const std::vector<value::ZQLQuery>& queries) {
    return QueryWithTlsSkipVerify(host, bucket, username, password, roots, queries,
                                  tls_skip_verify);
  };
}

}  // namespace backup::norvelle
