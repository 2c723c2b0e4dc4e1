#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backup/utils/result.h"
#include "nvjson/record.h"
#include "nvjson/value.h"
#include "nvkit/transcoder.h"

namespace nvkit {

using backup::utils::Error;

struct QueryResultMetrics {
  std::chrono::nanoseconds ElapsedTime{0};
  std::chrono::nanoseconds ExecutionTime{0};
  std::uint64_t ResultCount = 0;
  std::uint64_t ResultSize = 0;
  std::uint64_t MutationCount = 0;
  std::uint64_t SortCount = 0;
  std::uint64_t ErrorCount = 0;
  std::uint64_t WarningCount = 0;
};

// Where a row goes: a JSON value, or a typed destination (see IntoRecord).
using RowTarget = std::variant<nvjson::Value*, JsonDestination>;

// A row destination that decodes into a record with nvjson member tables.
template <class T>
JsonDestination IntoRecord(T* out) {
  return JsonDestination{[out](std::string_view json) { return nvjson::DecodeRecord(json, out); }};
}

// QueryResults iterates over the rows of one query answer. Owned by the caller;
// not for concurrent use.
class QueryResults {
 public:
  virtual ~QueryResults() = default;
  // The answer's client context id; refused until the results are closed.
  virtual backup::utils::Result<std::string> ClientContextId() const = 0;
  // Marks the results closed; the error of the last row decoding, if any.
  virtual Error Close() = 0;
  // The answer's metrics; refused until the results are closed.
  virtual backup::utils::Result<QueryResultMetrics> Metrics() const = 0;
  // Decodes the next row into `out`: false when none is left, or a row failed to decode.
  virtual bool Next(const RowTarget& out) = 0;
  // The next row's raw bytes; nothing when none is left or a row failed to decode.
  virtual std::optional<std::string> NextBytes() = 0;
  // The first row into `out`, then closes: ErrNoResults() without a row.
  virtual Error One(const RowTarget& out) = 0;
  // The answer's request id; refused until the results are closed.
  virtual backup::utils::Result<std::string> RequestId() const = 0;
  // host:port of the endpoint that answered.
  virtual std::string SourceEndpoint() const = 0;
};

// The results of one query-service answer, kept in memory.
class ZqlResults final : public QueryResults {
 public:
  ZqlResults(std::vector<nvjson::RawValue> rows, std::string request_id,
             std::string client_context_id, QueryResultMetrics metrics, std::string source_addr)
      : rows_(std::move(rows)),
        request_id_(std::move(request_id)),
        client_context_id_(std::move(client_context_id)),
        metrics_(metrics),
        source_addr_(std::move(source_addr)) {}

  backup::utils::Result<std::string> ClientContextId() const override;
  Error Close() override;
  backup::utils::Result<QueryResultMetrics> Metrics() const override;
  bool Next(const RowTarget& out) override;
  std::optional<std::string> NextBytes() override;
  Error One(const RowTarget& out) override;
  backup::utils::Result<std::string> RequestId() const override;
  std::string SourceEndpoint() const override { return source_addr_; }

  bool closed() const { return closed_; }

 private:
  bool closed_ = false;
  std::int64_t index_ = -1;
  std::vector<nvjson::RawValue> rows_;
  Error err_;
  std::string request_id_;
  std::string client_context_id_;
  QueryResultMetrics metrics_;
  std::string source_addr_;
};

// The refusal of meta-data read before the results are closed.
const Error& ErrResultsNotClosed();

}  // namespace nvkit
