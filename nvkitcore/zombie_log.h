#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// ZombieReporter is the reporting thread of one agent: once a second it checks
// whether the agent is closed (then it ends), and every `interval`, on a fixed
// rhythm, logs the warning "Orphaned responses observed:\n %s" with the
// report when there is one. Stop() (or destruction) ends the thread at once and
// joins it; call it from any thread but the reporter's own.
class ZombieReporter {
 public:
  // `tick` is how often the closed check runs (a second in the agent).
  ZombieReporter(ZombieLog& log, std::chrono::nanoseconds interval,
                 std::function<bool()> agent_closed,
                 std::chrono::nanoseconds tick = std::chrono::seconds(1));
  ~ZombieReporter();
  ZombieReporter(const ZombieReporter&) = delete;
  ZombieReporter& operator=(const ZombieReporter&) = delete;

  void Stop();

 private:
  void Run();

  ZombieLog& log_;
  const std::chrono::nanoseconds interval_;
  const std::function<bool()> agent_closed_;
  const std::chrono::nanoseconds tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Defaults the agent applies to values of 0 or less.
inline constexpr std::chrono::seconds kDefaultZombieLoggerInterval{10};
inline constexpr std::size_t kDefaultZombieLoggerSampleSize = 10;

}  // namespace nvkitcore
