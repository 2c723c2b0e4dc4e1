#include "backup/norvelle/write_worker.h"

#include "backup/norvelle/conn_str.h"

#include <algorithm>

#include "backup/plan/errors.h"
#include "backup/utils/spin_before_sleep.h"
#include "nvkitcore/errors.h"
#include "nvlog/nvlog.h"

namespace backup::norvelle {

using utils::Error;

Error OutOfTimeError(std::chrono::nanoseconds budget) {
  return utils::WrapError(OutOfTimeText(budget), ErrFutureTimeout());
}

namespace {

// The modes and what each writes with.
struct WorkerOpModeRow {
  WorkerOpMode mode;
  bool with_meta;
  uint32_t meta_options;
};
constexpr WorkerOpModeRow kWorkerOpModes[] = {
    {WorkerOpMode::kSetDel, false, 0},
    {WorkerOpMode::kMeta, true, 0},
    {WorkerOpMode::kMetaLastWriteWins, true, kMetaOptionLastWriteWins},
    {WorkerOpMode::kMetaSkipConflictResolution, true, kMetaOptionSkipConflictResolution},
    {WorkerOpMode::kMetaLastWriteWinsSkipConflictResolution, true,
     kMetaOptionLastWriteWins | kMetaOptionSkipConflictResolution},
};

const WorkerOpModeRow* FindMode(WorkerOpMode mode) {
  for (const WorkerOpModeRow& row : kWorkerOpModes) {
    if (row.mode == mode) return &row;
  }
  return nullptr;
}

// Puts `fields` (a write's, or none) into a record in place of what it held, keeping
// the record's future: the agent's callbacks point at it. Inlined: it is on every
// write's path, twice.
[[gnu::always_inline]] inline void Refill(NorvelleOp& record, NorvelleOp&& fields) {
  std::shared_ptr<Future> future = std::move(record.future);
  record = std::move(fields);
  record.future = std::move(future);
}

}  // namespace

bool WritesWithMeta(WorkerOpMode mode) {
  const WorkerOpModeRow* row = FindMode(mode);
  return row == nullptr || row->with_meta;
}

uint32_t MetaOptionsForMode(WorkerOpMode mode) {
  const WorkerOpModeRow* row = FindMode(mode);
  return row == nullptr ? 0 : row->meta_options;
}

utils::Result<std::shared_ptr<Worker>> Worker::Create(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const Roots& roots, WorkerOpMode mode,
    const WritePoolSettings& settings, ErrorHandler on_error) {
  return Create(host, username, password, bucket, roots, mode, settings, std::make_shared<Shared>(),
                std::move(on_error));
}

utils::Result<std::shared_ptr<Worker>> Worker::Create(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const Roots& roots, WorkerOpMode mode,
    const WritePoolSettings& settings, std::shared_ptr<Shared> shared, ErrorHandler on_error) {
  nvkitcore::AgentConfig config;
  config.ConnectTimeout = settings.connect_timeout;
  config.ServerConnectTimeout = settings.server_connect_timeout;
  config.NmvRetryDelay = settings.nmv_retry_delay;
  config.UseKvErrorMaps = true;
  config.MaxQueueSize = settings.max_queue_size;
  if (Error err = config.FromConnStr(ServiceConnStr(host, settings.tls_skip_verify))) return err;
  if (roots) roots->ApplyTo(config);
  config.BucketName = bucket;
  config.Username = username;
  config.Password = password;
  auto agent = nvkitcore::CreateAgent(config);
  if (!agent.ok()) return agent.error();
  auto worker = std::shared_ptr<Worker>(
      new Worker(std::move(*agent), mode, settings, std::move(shared), std::move(on_error)));
  worker->loop_ = utils::Thread("write-worker", [w = worker.get()] { w->Loop(); });
  return worker;
}

Worker::Worker(std::shared_ptr<nvkitcore::Agent> agent, WorkerOpMode mode,
               const WritePoolSettings& settings, std::shared_ptr<Shared> shared,
               ErrorHandler on_error)
    : agent_(std::move(agent)),
      meta_options_(MetaOptionsForMode(mode)),
      mode_(mode),
      settings_(settings),
      retry_policy_{{settings.first_backoff, settings.max_backoff},
                    RetryPolicy::kUnlimited,
                    settings.retry_budget},
      on_error_(std::move(on_error)),
      max_ops_(std::max<int64_t>(settings.window, 1)),
      refill_ops_(std::max<int64_t>(max_ops_ / kRefillShare, 1)),
      shared_(shared ? std::move(shared) : std::make_shared<Shared>()) {
  status_.exchange(kWorkerRunning);
}

Worker::~Worker() { Close(); }

bool Worker::RefilledLocked() const { return num_ops_ == 0 || max_ops_ - num_ops_ >= refill_ops_; }

bool Worker::LetInLocked() {
  bool any = false;
  while (!waiting_.empty() && HasRoomLocked()) {
    RoomWaiter* next = waiting_.front();
    waiting_.pop_front();
    ++num_ops_;
    next->let_in = true;
    any = true;
  }
  return any;
}

Error Worker::Admit(NorvelleOp&& write) {
  std::shared_ptr<NorvelleOp> op;
  SpentRequest spent;
  {
    auto lock = utils::LockBeforeSleep(mu_, utils::kLockedHandOff);
    if (status_.load() != kWorkerRunning) return plan::SinkClosedError();
    if (waiting_.empty() && HasRoomLocked()) {
      ++num_ops_;
    } else {
      RoomWaiter me;
      waiting_.push_back(&me);
      cond_.wait(lock, [&] { return me.let_in || status_.load() != kWorkerRunning; });
      if (!me.let_in) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
        return plan::SinkClosedError();
      }
      // Let in, but the worker stopped before this caller came back for its write: it is
      // refused as every later one is, so that nothing is issued once a write has failed
      // for good. Its slot goes back to the loop, which may be waiting for it to be queued.
      if (status_.load() != kWorkerRunning) {
        --num_ops_;
        if (loop_sleeps_) queued_cond_.notify_one();
        return plan::SinkClosedError();
      }
    }
    if (!spare_.empty()) {
      op = std::move(spare_.back());
      spare_.pop_back();
    }
    if (!spent_.empty()) {
      spent = std::move(spent_.back());
      spent_.pop_back();
      spent_released_bytes_ += spent.bytes;
    }
  }
  // Let go of before this write's request is made, which may take its memory.
  spent = SpentRequest();
  if (!op) op = NewRecord();
  Refill(*op, std::move(write));
  op->start = settings_.clock->Now();
  IssueAttempt(*op);
  Queue(std::move(op));
  return Error();
}

void Worker::Queue(std::shared_ptr<NorvelleOp> op) {
  bool wake;
  {
    auto lock = utils::LockBeforeSleep(mu_, utils::kLockedHandOff);
    queued_.push_back(std::move(op));
    wake = loop_sleeps_;
  }
  if (wake) queued_cond_.notify_one();
}

void Worker::StopLocked() {
  status_.exchange(kWorkerStopping);
  cond_.notify_all();
  queued_cond_.notify_all();
}

std::shared_ptr<NorvelleOp> Worker::NewRecord() {
  auto op = std::make_shared<NorvelleOp>();
  op->future = std::make_shared<Future>(settings_.clock);
  std::lock_guard lock(futures_mu_);
  futures_.push_back(op->future);
  return op;
}

size_t Worker::records() const {
  std::lock_guard lock(futures_mu_);
  return futures_.size();
}

size_t Worker::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void Worker::IssueAttempt(NorvelleOp& op) {
  Future* future = op.future.get();
  const uint64_t attempt = future->Renew();
  // The future keeps the request's handle, so the request's callback must not own
  // the future (each would keep the other alive); it names the future and the
  // attempt by value, which the callback holder keeps without an allocation. The
  // future outlives every answer of the agent (see futures_).
  auto done = [future, attempt](nvkitcore::Cas cas, const nvkitcore::MutationToken&,
                                const Error& err) { future->CompleteAttempt(attempt, cas, err); };
  static const std::string kNoValue;
  const std::string& value = op.value ? *op.value : kNoValue;
  auto issue = [&]() -> utils::Result<std::shared_ptr<nvkitcore::PendingOp>> {
    if (!WritesWithMeta(mode_)) {
      return op.deleted ? agent_->Remove(op.key, 0, done)
                        : agent_->Set(op.key, op.value, op.flags, op.expiry, done);
    }
    const uint8_t datatype = op.datatype & 0x04;
    return op.deleted ? agent_->DeleteMeta(op.key, value, op.extra, datatype, meta_options_,
                                           op.flags, op.expiry, op.cas, op.rev_seqno, done)
                      : agent_->SetMeta(op.key, op.value, op.extra, datatype, meta_options_,
                                        op.flags, op.expiry, op.cas, op.rev_seqno, done);
  };
  auto pending = issue();
  if (pending.ok()) {
    future->SetOperation(*pending);
  } else {
    future->SetOperation(nullptr);
    future->CompleteAttempt(attempt, 0, pending.error());
  }
}

void Worker::Reissue(std::shared_ptr<NorvelleOp> op) {
  op->reissued = true;
  IssueAttempt(*op);
  Queue(std::move(op));
}

void Worker::Loop() {
  for (;;) {
    switch (status_.load()) {
      case kWorkerRunning:
        Running();
        break;
      case kWorkerStopping:
        Stopping();
        break;
      default:
        return;
    }
  }
}

void Worker::Running() {
  {
    auto lock = utils::LockBeforeSleep(mu_, utils::kLockedHandOff);
    WaitForQueued(lock, [&] { return status_.load() != kWorkerRunning; });
    if (status_.load() != kWorkerRunning) return;
    taken_.swap(queued_);
  }
  ProcessTaken();
}

template <class Stop>
void Worker::WaitForQueued(std::unique_lock<std::mutex>& lock, Stop stop) {
  loop_sleeps_ = true;
  queued_cond_.wait(lock, [&] { return !queued_.empty() || stop(); });
  loop_sleeps_ = false;
}

void Worker::Stopping() {
  {
    std::unique_lock lock(mu_);
    if (num_ops_ == 0) {
      status_.exchange(kWorkerStopped);
      return;
    }
    // An admission may have counted its write and released the lock without having
    // queued it yet, or, let in as the worker stopped, give its slot back unused.
    WaitForQueued(lock, [&] { return num_ops_ == 0; });
    taken_.swap(queued_);
  }
  ProcessTaken();
}

// The loop takes every queued write at once and gives the slots of finished ones
// back in groups, so that a write costs the loop no lock of its own.
void Worker::ProcessTaken() {
  constexpr size_t kFinishGroup = 64;
  for (auto& op : taken_) {
    // A failed write gives its slot back only here, once the worker is stopping, so no
    // waiting caller can slip a new write (with a fresh budget) in between.
    if (Process(op) == Outcome::kReissued) continue;
    // One give-back to the budget for the group; a share of another budget (never in a
    // run: one job, one budget) goes back on its own.
    if (!finished_share_.Absorb(op->share)) op->share.Reset();
    // Its request, and the value it keeps, go to a caller to let go of (see spent_).
    if (auto request = op->future->TakeOperation()) {
      const size_t bytes = kRequestBytes + (op->value ? op->value->size() : 0);
      finished_requests_.push_back(SpentRequest{std::move(request), bytes});
      finished_request_bytes_ += bytes;
    }
    // The record goes back for a later write with its future; the rest is let go of
    // here, off the loaders' threads.
    Refill(*op, NorvelleOp());
    finished_.push_back(std::move(op));
    if (finished_.size() == kFinishGroup) GiveBackFinished();
  }
  taken_.clear();
  GiveBackFinished();
}

void Worker::GiveBackFinished() {
  if (finished_.empty()) return;
  // The group's requests are kept for the callers while the pool has room for them all;
  // otherwise they go now. The room of those the callers let go of goes back.
  utils::ReadAheadBudget::Share kept = shared_->kept.TryTakeWithin(finished_request_bytes_);
  finished_request_bytes_ = 0;
  if (!kept || !kept_.Absorb(kept)) finished_requests_.clear();
  size_t released;
  bool let_in;
  {
    auto lock = utils::LockBeforeSleep(mu_, utils::kLockedHandOff);
    num_ops_ -= static_cast<int64_t>(finished_.size());
    // Only a running worker lets callers in: a stopping one has refused them.
    let_in =
        status_.load() == kWorkerRunning && !waiting_.empty() && RefilledLocked() && LetInLocked();
    for (auto& op : finished_) spare_.push_back(std::move(op));
    for (SpentRequest& spent : finished_requests_) spent_.push_back(std::move(spent));
    released = spent_released_bytes_;
    spent_released_bytes_ = 0;
  }
  finished_requests_.clear();
  kept_.Split(released, 0).Reset();
  finished_.clear();
  finished_share_.Reset();
  if (let_in) cond_.notify_all();
}

nvkitcore::RetryClass Worker::WriteRetryClass(const Error& err) const {
  // A plain write carries no CAS, so "key exists" cannot mean that another version won:
  // the document is locked, as a server that does not send extended error codes says.
  if (!WritesWithMeta(mode_) && err == nvkitcore::ErrKeyExists()) {
    return nvkitcore::RetryClass::kLocked;
  }
  return nvkitcore::RetryClassOf(err);
}

const char* Worker::Api(const NorvelleOp& op) const {
  if (!WritesWithMeta(mode_)) return op.deleted ? "delete" : "set";
  return op.deleted ? "delete_with_meta" : "set_with_meta";
}

std::chrono::nanoseconds Worker::Elapsed(const NorvelleOp& op, utils::Clock::TimePoint now) const {
  std::chrono::nanoseconds elapsed = now - op.start;
  const std::optional<utils::Clock::TimePoint> gave_up_at = shared_->gave_up.Get();
  if (gave_up_at && now >= *gave_up_at) elapsed = std::max(elapsed, settings_.retry_budget);
  return elapsed;
}

std::chrono::nanoseconds Worker::AttemptWindow(const NorvelleOp& op) const {
  const std::optional<utils::Clock::TimePoint> gave_up_at = shared_->gave_up.Get();
  // A first attempt went out as its write was admitted, a whole budget before the end.
  if (!op.reissued && !gave_up_at && settings_.attempt_window <= settings_.retry_budget) {
    return settings_.attempt_window;
  }
  const utils::Clock::TimePoint issued = op.future->issued();
  std::chrono::nanoseconds window =
      std::min(settings_.attempt_window, settings_.retry_budget - (issued - op.start));
  if (gave_up_at) window = std::min<std::chrono::nanoseconds>(window, *gave_up_at - issued);
  return window;
}

Worker::Outcome Worker::Process(const std::shared_ptr<NorvelleOp>& op) {
  auto [cas, err] = op->future->Get(AttemptWindow(*op));
  (void)cas;
  if (!err) return Outcome::kFinished;
  const utils::Clock::TimePoint now = settings_.clock->Now();
  const std::chrono::nanoseconds elapsed = Elapsed(*op, now);
  // A final failure stops the worker first (refusing new writes, waiting callers woken),
  // then is reported; the caller gives the write's slot back after that.
  auto fail = [&](const Error& reported) {
    {
      std::lock_guard lock(mu_);
      if (status_.load() == kWorkerRunning) StopLocked();
    }
    on_error_(reported);
    return Outcome::kFailed;
  };
  // Out of time: the cluster has not taken a write for a whole budget. The writes still
  // in flight, on this worker or any other of the pool, get no more time than this one
  // (each would otherwise count a budget of its own from its admission, however late in
  // the outage that was, and the import would fail only after the last of them).
  auto out_of_time = [&](const Error& reported) {
    shared_->gave_up.Set(now);
    return fail(reported);
  };

  const nvkitcore::RetryClass retry = WriteRetryClass(err);
  if (retry == nvkitcore::RetryClass::kTemporary || retry == nvkitcore::RetryClass::kLocked) {
    if (err == nvkitcore::ErrNetwork()) {
      nvlog::Log("Operation on key %s failed due to network", op->key);
    }
    const std::optional<std::chrono::nanoseconds> delay =
        retry_policy_.Next(static_cast<uint64_t>(op->attempts), elapsed);
    if (!delay) return out_of_time(err);
    // Counted from the failed attempt's issue, so that a server that keeps refusing is
    // not asked again in a tight loop.
    ++op->attempts;
    settings_.clock->WaitUntil(NeverFires(), op->future->issued() + *delay);
    Reissue(op);
    return Outcome::kReissued;
  }
  if (retry == nvkitcore::RetryClass::kOverload || err == ErrFutureTimeout()) {
    // The attempt has had its window already: asked again at once.
    if (retry_policy_.Exhausted(static_cast<uint64_t>(op->attempts), elapsed)) {
      return out_of_time(err == ErrFutureTimeout() ? OutOfTimeError(settings_.retry_budget) : err);
    }
    Reissue(op);
    return Outcome::kReissued;
  }
  if (err == nvkitcore::ErrAccessError()) {
    return fail(utils::MakeError<AccessViolationError>(Api(*op)));
  }
  if ((err == nvkitcore::ErrKeyNotFound() && op->deleted &&
       mode_ == WorkerOpMode::kMetaSkipConflictResolution) ||
      err == nvkitcore::ErrKeyExists()) {
    return Outcome::kFinished;
  }
  return fail(err);
}

void Worker::Close() {
  std::call_once(closed_, [&] {
    {
      std::lock_guard lock(mu_);
      if (status_.load() == kWorkerRunning) StopLocked();
    }
    loop_.Join();
    agent_->Close();
  });
}

}  // namespace backup::norvelle
