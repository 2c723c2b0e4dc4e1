#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/norvelle/give_up_moment.h"
#include "backup/norvelle/retry_policy.h"
#include "backup/norvelle/trusted_roots.h"
#include "backup/norvelle/write_future.h"
#include "backup/utils/clock.h"
#include "backup/utils/error.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/utils/result.h"
#include "backup/utils/thread.h"
#include "nvkitcore/agent.h"
#include "nvkitcore/status_codes.h"

namespace backup::norvelle {

// Option bits of the writes with metadata: the target bucket resolves conflicts by last
// write wins; the conflict check is to be skipped.
inline constexpr uint32_t kMetaOptionLastWriteWins = 0x02;
inline constexpr uint32_t kMetaOptionSkipConflictResolution = 0x08;

// How a worker writes (the cluster sink picks the mode): plain sets and deletes, or
// writes with metadata carrying the mode's option bits. The numbers are the modes'.
enum class WorkerOpMode : int64_t {
  kSetDel = 0,                                   // Set / Remove
  kMeta = 1,                                     // SetMeta / DeleteMeta, no option bit
  kMetaLastWriteWins = 2,                        // kMetaOptionLastWriteWins
  kMetaSkipConflictResolution = 3,               // kMetaOptionSkipConflictResolution
  kMetaLastWriteWinsSkipConflictResolution = 4,  // both
};

// A worker's state word: written by atomic exchange, read by plain loads.
enum WorkerStatus : uint32_t { kWorkerRunning = 1, kWorkerStopping = 2, kWorkerStopped = 3 };

// Whether a mode writes with metadata (every mode but kSetDel).
bool WritesWithMeta(WorkerOpMode mode);
// The option bits of the writes with metadata for a mode (0 for kSetDel and any mode
// outside the table).
uint32_t MetaOptionsForMode(WorkerOpMode mode);

// "Invalid permissions for `<api>` API in the data service".
class AccessViolationError final : public utils::ErrorObject {
 public:
  explicit AccessViolationError(std::string api) : api(std::move(api)) {}
  std::string Message() const override {
    return "Invalid permissions for `" + api + "` API in the data service";
  }
  const std::string api;
};

// What a write reports when it ran out of its retry budget waiting for answers:
// OutOfTimeText(budget); Is() ErrFutureTimeout().
utils::Error OutOfTimeError(std::chrono::nanoseconds budget);

// The limits of the write pool and the settings of its agents. The defaults are
// the import's; tests shorten the time limits.
struct WritePoolSettings {
  // Every attempt ends at the latest this long after it was issued.
  std::chrono::nanoseconds attempt_window = std::chrono::seconds(10);
  // A write is re-issued after a transient failure until this long after it was
  // admitted; the next transient failure after that is final.
  std::chrono::nanoseconds retry_budget = kDefaultRetryBudget;
  // Writes in flight per worker, so that they fit into its agent's request queue
  // (max_queue_size). What all the writes in flight hold together, in documents and bytes,
  // is bounded by the budget of the job that read them, whose shares they carry.
  int64_t window = 4950;
  // Back-off before re-issuing after a failure the client classes as temporary
  // (out of memory, busy, temporary failure, network) or a locked document: the
  // first delay, doubled per further attempt up to the cap, counted from when the
  // failed attempt was issued.
  std::chrono::nanoseconds first_backoff = std::chrono::milliseconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(1);
  // What the pool reads the time from and waits by (admissions, budgets, attempt windows,
  // back-off pauses): the steady clock unless a test hands in another.
  std::shared_ptr<utils::Clock> clock = utils::Clock::Real();
  // Agent settings.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds server_connect_timeout = std::chrono::seconds(7);
  std::chrono::nanoseconds nmv_retry_delay = std::chrono::milliseconds(100);
  int64_t max_queue_size = 5000;
  // Do not verify the data service's certificate (--no-ssl-verify).
  bool tls_skip_verify = false;
};

// One document write as a worker keeps it from admission until it is finished.
struct NorvelleOp {
  std::string key;
  // Taken over from the caller, never copied: every attempt's request shares these bytes.
  std::shared_ptr<const std::string> value;
  std::string extra;  // extra metadata of writes with metadata; always empty here
  uint32_t expiry = 0;
  uint32_t flags = 0;
  uint64_t cas = 0;
  uint64_t rev_seqno = 0;
  uint8_t datatype = 0;
  // The current attempt. Renewed for each attempt and kept with the record when the
  // worker reuses it; the worker's agent may answer it until the agent is closed.
  std::shared_ptr<Future> future;
  bool deleted = false;
  utils::Clock::TimePoint start;  // admission; kept across re-issues
  int attempts = 0;               // re-issues after back-off so far
  bool reissued = false;          // the current attempt is not the first
  // What the document holds of its job's budget: given back once the write is finished
  // (answered, or failed for good) or refused, and kept across re-issues.
  utils::ReadAheadBudget::Share share;
};

// Worker owns one KV agent and one loop thread. Callers (any number of loader
// threads) admit writes with Admit, which issues the first attempt and blocks
// only while `window` writes are in flight; callers that had to wait are let in
// in the order they came, once a share of the window is free again, and refused
// if the worker stopped before they came back. The loop thread waits for the
// attempts in issue order, re-issues transient failures and reports permanent ones
// to the error handler; the worker stops (refusing new writes, waiting callers
// included) before a failed write gives its slot back. A finished write gives its
// document's budget share back with its slot. Close (from the pool's closing
// thread) drains every admitted write, joins the loop thread and closes the agent;
// the destructor closes a worker not yet closed.
class Worker {
 public:
  using ErrorHandler = std::function<void(const utils::Error&)>;

  static utils::Result<std::shared_ptr<Worker>> Create(
      const std::string& host, const std::string& username, const std::string& password,
      const std::string& bucket, const Roots& roots, WorkerOpMode mode,
      const WritePoolSettings& settings, ErrorHandler on_error);
  // What the workers of one pool share: the moment the pool gave up, and the room for
  // the requests of finished writes kept for callers to let go of (see spent_).
  struct Shared {
    // The bytes of kept requests, values included, over the whole pool: past it a
    // finished write's request is let go of at once, on the loop thread. Four workers
    // kept a few MB of documents of a few hundred bytes between the refills of their
    // windows, so at the usual speed none goes on the loop thread.
    static constexpr size_t kKeptBytes = size_t{16} << 20;
    GiveUpMoment gave_up;
    utils::ReadAheadBudget kept{kKeptBytes};
  };

  // As above, with what it shares with the other workers of its pool.
  static utils::Result<std::shared_ptr<Worker>> Create(
      const std::string& host, const std::string& username, const std::string& password,
      const std::string& bucket, const Roots& roots, WorkerOpMode mode,
      const WritePoolSettings& settings, std::shared_ptr<Shared> shared, ErrorHandler on_error);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Admits and issues one write; plan::SinkClosedError() once the worker is
  // stopping. Never reports the write's own outcome. `write` carries the caller's
  // fields (key, value and metadata; the rest is the worker's and ignored); the worker
  // moves them into a record of its own, one whose write is finished when there is
  // one, which it takes under the worker lock together with the write's slot.
  utils::Error Admit(NorvelleOp&& write);
  void Close();

  // Write records made so far: never more than the window, since a record is made
  // only when every one already made holds a slot. Any thread.
  size_t records() const;
  // Callers waiting for room now. Any thread.
  size_t waiting() const;

  WorkerStatus status() const { return static_cast<WorkerStatus>(status_.load()); }

 private:
  // What deciding a write came to: finished (its slot free again), failed for good
  // (its slot still held, so that the worker stops first), or re-issued.
  enum class Outcome { kFinished, kFailed, kReissued };

  Worker(std::shared_ptr<nvkitcore::Agent> agent, WorkerOpMode mode,
         const WritePoolSettings& settings, std::shared_ptr<Shared> shared, ErrorHandler on_error);
  // A finished write's request, kept for a caller to let go of.
  struct SpentRequest {
    std::shared_ptr<nvkitcore::PendingOp> request;
    size_t bytes;  // the request's and its value's, as the pool's room for them counts
  };
  // A caller waiting for room, from when it found none until it is let in or refused;
  // it lives on that caller's stack and is guarded by mu_.
  struct RoomWaiter {
    bool let_in = false;
  };

  bool HasRoomLocked() const { return num_ops_ < max_ops_; }
  // Whether the window has room enough again to let waiting callers in: a share of it,
  // or nothing left in flight. Under mu_.
  bool RefilledLocked() const;
  // Lets in, in the order they came, the waiting callers that fit, counting their writes
  // for them; true when it let one in. Under mu_.
  bool LetInLocked();
  // A record for an admission that found no spare one, with its future.
  std::shared_ptr<NorvelleOp> NewRecord();
  void IssueAttempt(NorvelleOp& op);
  // Hands an issued write to the loop thread.
  void Queue(std::shared_ptr<NorvelleOp> op);
  void Reissue(std::shared_ptr<NorvelleOp> op);
  // Running -> stopping, waking every waiter; under mu_.
  void StopLocked();
  void Loop();
  void Running();
  void Stopping();
  // Sleeps on queued_cond_ (marked in loop_sleeps_) until a write is queued or `stop`
  // answers true; under mu_, held by `lock`.
  template <class Stop>
  void WaitForQueued(std::unique_lock<std::mutex>& lock, Stop stop);
  void ProcessTaken();
  void GiveBackFinished();
  Outcome Process(const std::shared_ptr<NorvelleOp>& op);
  // How a failed attempt of this worker's writes is tried again: by the client's table,
  // with "key exists" to a plain write counted as a lock.
  nvkitcore::RetryClass WriteRetryClass(const utils::Error& err) const;
  // How long a write has been trying, as its budget counts it: since its admission, and
  // never less than the whole budget once the pool has given up on another write for
  // want of time. Loop thread.
  std::chrono::nanoseconds Elapsed(const NorvelleOp& op, utils::Clock::TimePoint now) const;
  // How long to wait for the current attempt's answer: the attempt window, but never past
  // the end of the write's budget or the moment the pool gave up. Loop thread.
  std::chrono::nanoseconds AttemptWindow(const NorvelleOp& op) const;
  const char* Api(const NorvelleOp& op) const;

  std::shared_ptr<nvkitcore::Agent> agent_;
  const uint32_t meta_options_;
  const WorkerOpMode mode_;
  const WritePoolSettings settings_;
  // Every retry of a write is within the budget. Temporary failures and locks are tried
  // again after its growing pause; overloads and attempts without an answer, which have
  // waited out their window already, at once.
  const RetryPolicy retry_policy_;
  const ErrorHandler on_error_;

  // The worker lock: num_ops_, waiting_, queued_, loop_sleeps_, spare_, spent_ and
  // state changes.
  mutable std::mutex mu_;
  std::condition_variable cond_;  // room for callers
  // Issued writes in issue order (re-issues after the writes issued before them),
  // for the loop thread, which waits on queued_cond_ while there are none.
  std::vector<std::shared_ptr<NorvelleOp>> queued_;
  std::condition_variable queued_cond_;
  bool loop_sleeps_ = false;
  int64_t num_ops_ = 0;
  const int64_t max_ops_;
  // Callers that wait for room are let in once a share of the window is free again, not
  // for every group of finished writes: while the cluster is slower than the callers the
  // window stays full, and each wake-up would let a handful of writes in for a sleep and
  // a wake-up of every waiting caller.
  static constexpr int64_t kRefillShare = 4;
  const int64_t refill_ops_;
  // Callers that found no room, first come first in: a caller that comes while others
  // wait waits behind them, and none is overtaken for ever. They are let in by the thread
  // that frees the room, as many as fit at once, so that a caller let in need not wake
  // the next one in line.
  std::deque<RoomWaiter*> waiting_;
  // Records of finished writes (cleared but for their futures), for the next
  // admissions: an admission takes one with its slot, and the loop thread gives them
  // back with the slots, so a record costs no lock of its own.
  std::vector<std::shared_ptr<NorvelleOp>> spare_;
  // Requests of finished writes, for the callers to let go of, one with each write they
  // admit. A request keeps its write's value: left with its record until the record
  // carried another write, each worker kept as many answered documents as it once had in
  // flight, and with many workers they added up to far more than the budget the writes
  // were paid from. Freed by the callers, on whose threads requests are made, one for one,
  // the allocator hands the memory straight back to the next request (freed on the loop
  // thread, or many at a time, each write cost up to 40% more CPU). What all the workers
  // keep is bounded by the pool's room for them (Shared::kept); past it a request goes at
  // once.
  std::vector<SpentRequest> spent_;
  // The bytes of the kept requests that callers let go of since the loop thread last gave
  // them back to the pool's room (once per group, not with each write).
  size_t spent_released_bytes_ = 0;
  // What a kept request takes beside its value, as the room for them counts it.
  static constexpr size_t kRequestBytes = 512;
  std::atomic<uint32_t> status_{0};
  // The loop thread's own: the writes it took from queued_, and the finished ones
  // whose slots, records, budget shares and requests it has yet to give back (the shares
  // and requests together, so that the budget and spent_ are told once per group).
  std::vector<std::shared_ptr<NorvelleOp>> taken_;
  std::vector<std::shared_ptr<NorvelleOp>> finished_;
  utils::ReadAheadBudget::Share finished_share_;
  std::vector<SpentRequest> finished_requests_;
  size_t finished_request_bytes_ = 0;
  // What it shares with the other workers of its pool: when a write of the pool ran out
  // of its budget, if one did, and the room for kept requests. Before kept_, which goes
  // back to it.
  const std::shared_ptr<Shared> shared_;
  // What this worker's kept requests hold of the pool's room.
  utils::ReadAheadBudget::Share kept_;
  mutable std::mutex futures_mu_;  // guards futures_
  // Every future the worker's writes have used, one per record. They live as long as
  // the worker: the agent's callbacks point at them without owning them, and the agent
  // is closed (no callback running or to come) before they go, even when a record is
  // dropped.
  std::vector<std::shared_ptr<Future>> futures_;
  utils::Thread loop_;
  std::once_flag closed_;
};

}  // namespace backup::norvelle
