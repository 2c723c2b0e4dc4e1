/*
 * Collects orphaned answers in a bounded list sorted by server duration and turns that list into
 * one JSON report line. Record runs on connection reader threads and keeps only the longest
 * durations. TakeReport swaps the list out under the lock, so the formatting happens without
 * holding it. ZombieReporter's thread calls TakeReport on a fixed rhythm and logs each non-empty
 * report as a warning.
 */
#include "nvkitcore/zombie_log.h"

#include <fmt/format.h>

#include <algorithm>

#include "nvkitcore/logging.h"

namespace nvkitcore {
namespace {

// JSON string text as the report's readers expect it: HTML-sensitive characters
// escaped too, so the line can be pasted anywhere.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Reading bytes as unsigned char keeps bytes of 0x80 and above out of the control-character
  // branch, so they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += fmt::format("\\u{:04x}", c);
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

ZombieLogEntry MakeZombieEntry(std::string_view connection_id, std::uint32_t opaque,
                               std::string_view endpoint,
                               std::optional<std::chrono::nanoseconds> server_duration,
                               std::string_view command_name) {
  ZombieLogEntry entry;
  entry.connection_id = connection_id;
  // Lowercase hex with a 0x prefix; for example, opaque 0xab becomes "0xab".
  entry.operation_id = fmt::format("0x{:x}", opaque);
  entry.endpoint = endpoint;
  // An answer without a duration counts as 0, the shortest possible, so it is the first to be
  // dropped when the log is full.
  entry.duration = server_duration.value_or(std::chrono::nanoseconds(0));
  entry.service_type = fmt::format("kv:{}", command_name);
  return entry;
}

ZombieLog::ZombieLog(std::size_t sample_size) : capacity_(sample_size) {
  entries_.reserve(capacity_);
}

// A full log rejects a duration shorter than the current shortest, which sits at the front. An
// equal duration is admitted and displaces that front entry. A capacity of 0 rejects everything,
// which also keeps front() from being called on an empty list.
bool ZombieLog::Rejects(std::chrono::nanoseconds duration) const {
  if (entries_.size() < capacity_) return false;
  return capacity_ == 0 || duration < entries_.front().duration;
}

void ZombieLog::Record(ZombieLogEntry entry) {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // The shared-lock check lets most entries that lose be dropped without taking the exclusive
    // lock.
    if (Rejects(entry.duration)) return;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  // The check is repeated because the list may have changed between the two locks. Since it
  // passed, pos is past begin. For example, with a full list of 1,5,7 and a new 3, pos is index 1:
  // nothing moves, index 0 becomes 3, and the list is 3,5,7.
  if (Rejects(entry.duration)) return;
  // After every equal duration, so equal entries keep their arrival order.
  auto pos = std::upper_bound(
      entries_.begin(), entries_.end(), entry.duration,
      [](std::chrono::nanoseconds d, const ZombieLogEntry& e) { return d < e.duration; });
  if (entries_.size() < capacity_) {
    entries_.insert(pos, std::move(entry));
    return;
  }
  // Full: the shortest goes, the ones before the insertion point move down one.
  std::move(entries_.begin() + 1, pos, entries_.begin());
  *(pos - 1) = std::move(entry);
}

std::optional<std::string> ZombieLog::TakeReport() {
  std::vector<ZombieLogEntry> taken;
  // The allocation happens before the lock is taken. After the swap, this reserved buffer becomes
  // the new empty list.
  taken.reserve(capacity_);
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    taken.swap(entries_);
    entries_.reserve(capacity_);
  }
  // An empty result means the reporter logs nothing for this interval.
  if (taken.empty()) return std::nullopt;
  std::string out = fmt::format("{{\"service\":\"kv\",\"count\":{},\"top\":[", taken.size());
  // Reverse order puts the longest entry first. Of two equal durations, the later arrival sits
  // higher in the list, so it is reported first.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (it != taken.rbegin()) out.push_back(',');
    out += "{\"c\":";
    AppendJsonString(out, it->connection_id);
    out += ",\"i\":";
    AppendJsonString(out, it->operation_id);
    out += ",\"r\":";
    AppendJsonString(out, it->endpoint);
    // duration_cast truncates, so 2999 ns is reported as 2 µs; a negative value is clamped to 0.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(it->duration).count();
    out += fmt::format(",\"d\":{},\"s\":", static_cast<std::uint64_t>(us < 0 ? 0 : us));
    AppendJsonString(out, it->service_type);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

// An interval of 0 or less falls back to the default. thread_ is initialized last because Run uses
// the other members.
ZombieReporter::ZombieReporter(ZombieLog& log, std::chrono::nanoseconds interval,
                               std::shared_ptr<backup::utils::Clock> clock)
    : log_(log),
      interval_(interval > std::chrono::nanoseconds::zero()
                    ? interval
                    : std::chrono::nanoseconds(kDefaultZombieLoggerInterval)),
      clock_(std::move(clock)),
      thread_("orphan reporter", [this] { Run(); }) {}

ZombieReporter::~ZombieReporter() { Close(); }

// Closing stop_ first ends a pending wait at once; the join then returns promptly.
void ZombieReporter::Close() {
  stop_.Close();
  thread_.Join();
}

void ZombieReporter::Run() {
  // A fixed rhythm: each report is due one interval after the previous one was due.
  backup::utils::Clock::TimePoint due = clock_->Now();
  for (;;) {
    due += interval_;
    // A true result means stop_ was closed, and the loop ends without taking a last report.
    if (clock_->WaitUntil(stop_, due)) return;
    if (std::optional<std::string> report = log_.TakeReport()) {
      LogWarnf("Orphaned responses observed:\n {}", *report);
    }
  }
}

}  // namespace nvkitcore
