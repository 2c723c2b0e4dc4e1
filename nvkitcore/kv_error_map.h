#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/atomic_shared_ptr.h"
#include "backup/utils/result.h"

namespace nvkitcore {

// How long to wait before retrying a status the server's error map marks "auto-retry".
// Every number is in milliseconds.
struct KvErrorMapRetry {
  std::string Strategy;  // "constant", "linear" or "exponential" (exact case); else no delay
  std::int64_t Interval = 0;
  std::int64_t After = 0;        // the delay before the first retry
  std::int64_t Ceil = 0;         // upper bound of a delay; 0 or less = none
  std::int64_t MaxDuration = 0;  // budget counted from the request's first dispatch

  // The delay before retry number `retry_count` (0 = the first retry). Saturates at the
  // largest delay the clock can hold instead of overflowing.
  std::chrono::nanoseconds CalculateRetryDelay(std::uint32_t retry_count) const;
};

struct KvErrorMapError {
  std::string Name;
  std::string Description;
  std::vector<std::string> Attributes;
  KvErrorMapRetry Retry;

  bool HasAttribute(std::string_view attribute) const;
};

// The error map a data server sends at connection bootstrap. Immutable once parsed and
// installed: readers on any thread share it.
struct KvErrorMap {
  std::int64_t Version = 0;
  std::int64_t Revision = 0;
  std::map<std::uint16_t, KvErrorMapError> Errors;
};

// Decodes the server's JSON form: {"version", "revision", "errors": {"<hex status>": {"name",
// "desc", "attrs", "retry": {"strategy", "interval", "after", "ceil", "max-duration"}}}}.
// Unknown members are ignored and missing ones read as empty or 0; a status name that is
// not hexadecimal fails the whole map.
backup::utils::Result<KvErrorMap> ParseKvErrorMap(std::string_view json);

// KvErrorMapPtr is an agent's holder of the map in force: empty until the first connection
// installs one, then replaced whole by compare-and-swap. Any thread may read or update.
class KvErrorMapPtr {
 public:
  std::shared_ptr<const KvErrorMap> Get() const { return ptr_.load(); }
  // Replaces `old` by `next`; false when `next` is empty (logged) or the holder no longer
  // holds `old`.
  bool Update(const std::shared_ptr<const KvErrorMap>& old, std::shared_ptr<const KvErrorMap> next);
  // Installs `next` unless the installed map has a higher revision (an equal revision
  // replaces it); retries when another connection installed one in between.
  void InstallIfNotOlder(std::shared_ptr<const KvErrorMap> next);

 private:
  backup::utils::AtomicSharedPtr<const KvErrorMap> ptr_;
};

}  // namespace nvkitcore
