/*
 * Walks an in-memory list of raw JSON rows with a cursor that starts before the first row,
 * decoding each row into the caller's target, and withholds the answer's meta-data until the
 * results are closed. The first decoding error is kept in err_. It stops every later Next,
 * NextBytes or One, and Close returns it. Reading past the last row marks the results closed, as
 * do Close and One.
 */
#include "nvkit/zql_results.h"

#include "nvjson/parser.h"
#include "nvkit/errors.h"

namespace nvkit {

using backup::utils::Result;

const Error& ErrResultsNotClosed() {
  static const Error& err =
      *new Error(NewClientError("Result must be closed before accessing meta-data"));
  return err;
}

bool ZqlResults::Next(const RowTarget& out) {
  if (err_) return false;
  // index_ starts at -1. With 2 rows, the third call sees 1 + 1 >= 2 and stops.
  if (index_ + 1 >= static_cast<std::int64_t>(rows_.size())) {
    closed_ = true;
    return false;
  }
  ++index_;
  const std::string& row = rows_[static_cast<size_t>(index_)].text;
  if (const auto* value = std::get_if<nvjson::Value*>(&out)) {
    err_ = nvjson::Parse(row, *value);
  } else {
    err_ = std::get<JsonDestination>(out).decode(row);
  }
  return !err_;
}

std::optional<std::string> ZqlResults::NextBytes() {
  if (err_) return std::nullopt;
  if (index_ + 1 >= static_cast<std::int64_t>(rows_.size())) {
    closed_ = true;
    return std::nullopt;
  }
  ++index_;
  return rows_[static_cast<size_t>(index_)].text;
}

Error ZqlResults::Close() {
  closed_ = true;
  return err_;
}

Error ZqlResults::One(const RowTarget& out) {
  if (!Next(out)) {
    Close();
    if (err_) return err_;
    return ErrNoResults();
  }
  Close();
  return Error();
}

Result<std::string> ZqlResults::RequestId() const {
  if (!closed_) return ErrResultsNotClosed();
  return request_id_;
}

Result<std::string> ZqlResults::ClientContextId() const {
  if (!closed_) return ErrResultsNotClosed();
  return client_context_id_;
}

Result<QueryResultMetrics> ZqlResults::Metrics() const {
  if (!closed_) return ErrResultsNotClosed();
  return metrics_;
}

}  // namespace nvkit
