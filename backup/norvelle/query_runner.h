#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backup/norvelle/trusted_roots.h"
#include "backup/utils/error.h"
#include "backup/value/definitions.h"

namespace backup::norvelle {

// Runs index statements on the query service of the cluster behind `host`, the
// data-service address ("norvelle://host:port" or "norvelles://host:port"): opens the
// bucket with the given user, sends each statement ad hoc with "not_bounded" scan
// consistency, one after the other, and stops at the first failure, which it returns
// (the statements before it stay applied, the ones after it are not sent). No
// statements: nothing is contacted. With `roots` the data service's and the query
// service's certificates are checked against them, otherwise against the system's
// roots; the bucket is closed on every path. Called on the plan's thread.
utils::Error Query(const std::string& host, const std::string& bucket, const std::string& username,
                   const std::string& password, const Roots& roots,
                   const std::vector<value::ZQLQuery>& queries);

// The same runner with --no-ssl-verify: `tls_skip_verify` turns the server check of
// both services off (the only way to).
utils::Error QueryWithTlsSkipVerify(const std::string& host, const std::string& bucket,
                                    const std::string& username, const std::string& password,
                                    const Roots& roots, const std::vector<value::ZQLQuery>& queries,
                                    bool tls_skip_verify);

// The runner as the cluster sink takes it, with --no-ssl-verify bound in.
using QueryFunc = std::function<utils::Error(
    const std::string& host, const std::string& bucket, const std::string& username,
    const std::string& password, const Roots& roots, const std::vector<value::ZQLQuery>& queries)>;
QueryFunc QueryRunnerFor(bool tls_skip_verify);

}  // namespace backup::norvelle
