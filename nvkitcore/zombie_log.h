#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/clock.h"
#include "backup/utils/signal.h"
#include "backup/utils/thread.h"

namespace nvkitcore {

// One answer whose opaque matched no request in flight (typically the late
// answer to a cancelled or timed-out request).
struct ZombieLogEntry {
  std::string connection_id;
  std::string operation_id;              // the opaque as "0x%x"
  std::string endpoint;                  // remote address of the connection
  std::chrono::nanoseconds duration{0};  // server duration, 0 when the answer has none
  std::string service_type;              // "kv:" and the command name
};

ZombieLogEntry MakeZombieEntry(std::string_view connection_id, std::uint32_t opaque,
                               std::string_view endpoint,
                               std::optional<std::chrono::nanoseconds> server_duration,
                               std::string_view command_name);

// ZombieLog keeps the `sample_size` orphaned answers with the longest server
// durations since the last report, shortest first. Owned by the agent; Record
// runs on connection reader threads and TakeReport on the reporting thread, at
// the same time.
class ZombieLog {
 public:
  explicit ZombieLog(std::size_t sample_size);

  void Record(ZombieLogEntry entry);
  // Empties the list and returns its report as JSON text, or nothing when no
  // orphan was recorded since the last call.
  std::optional<std::string> TakeReport();

  std::size_t capacity() const { return capacity_; }

 private:
  bool Rejects(std::chrono::nanoseconds duration) const;

  const std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::vector<ZombieLogEntry> entries_;  // sorted by duration, ascending
};

// ZombieReporter is the reporting thread of one agent: every `interval`, on a fixed
// rhythm counted on its clock from its start, it logs the warning "Orphaned responses
// observed:\n %s" with the log's report when there is one. Owned by the agent, which
// closes it when it closes; Close (or destruction) ends the thread at once and joins it,
// from any thread but the reporter's own.
class ZombieReporter {
 public:
  ZombieReporter(ZombieLog& log, std::chrono::nanoseconds interval,
                 std::shared_ptr<backup::utils::Clock> clock = backup::utils::Clock::Real());
  ~ZombieReporter();
  ZombieReporter(const ZombieReporter&) = delete;
  ZombieReporter& operator=(const ZombieReporter&) = delete;

  void Close();

 private:
  void Run();

  ZombieLog& log_;
  const std::chrono::nanoseconds interval_;
  const std::shared_ptr<backup::utils::Clock> clock_;
  backup::utils::Signal stop_;
  backup::utils::Thread thread_;  // last: it starts once everything above exists
};

// Defaults the agent applies to values of 0 or less.
inline constexpr std::chrono::seconds kDefaultZombieLoggerInterval{10};
inline constexpr std::size_t kDefaultZombieLoggerSampleSize = 10;

}  // namespace nvkitcore
