#include "backup/norvelle/write_worker.h"

#include "backup/norvelle/conn_str.h"

#include <algorithm>

#include "backup/plan/errors.h"
#include "nvkitcore/errors.h"
#include "nvlog/nvlog.h"

namespace backup::norvelle {

using utils::Error;
using Clock = std::chrono::steady_clock;

uint32_t MetaOptionsForMode(WorkerOpMode mode) {
  switch (mode) {
    case 2:
      return 0x02;
    case 3:
      return 0x08;
    case 4:
      return 0x0A;
    default:
      return 0;
  }
}

utils::Result<std::shared_ptr<Worker>> Worker::Create(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const std::string& cacert_file, WorkerOpMode mode,
    const WritePoolSettings& settings, ErrorHandler on_error) {
  nvkitcore::AgentConfig config;
  config.ConnectTimeout = settings.connect_timeout;
  config.ServerConnectTimeout = settings.server_connect_timeout;
  config.NmvRetryDelay = settings.nmv_retry_delay;
  config.UseKvErrorMaps = true;
  config.MaxQueueSize = settings.max_queue_size;
  if (Error err = config.FromConnStr(ServiceConnStr(host, cacert_file, settings.tls_skip_verify))) {
    return err;
  }
  config.BucketName = bucket;
  config.Username = username;
  config.Password = password;
  auto agent = nvkitcore::CreateAgent(config);
  if (!agent.ok()) return agent.error();
  auto worker =
      std::shared_ptr<Worker>(new Worker(std::move(*agent), mode, settings, std::move(on_error)));
  worker->loop_ = std::thread([w = worker.get()] { w->Loop(); });
  return worker;
}

Worker::Worker(std::shared_ptr<nvkitcore::Agent> agent, WorkerOpMode mode,
               const WritePoolSettings& settings, ErrorHandler on_error)
    : agent_(std::move(agent)),
      ops_(static_cast<size_t>(std::max<int64_t>(settings.window, 1))),
      meta_options_(MetaOptionsForMode(mode)),
      mode_(mode),
      settings_(settings),
      on_error_(std::move(on_error)),
      max_ops_(std::max<int64_t>(settings.window, 1)) {
  status_.exchange(kWorkerRunning);
}

Worker::~Worker() { Close(); }

Error Worker::Admit(std::shared_ptr<NorvelleOp> op) {
  int64_t before = 0;
  {
    std::unique_lock lock(mu_);
    if (status_.load() != kWorkerRunning) return plan::SinkClosedError();
    cond_.wait(lock, [&] { return num_ops_ < max_ops_ || status_.load() != kWorkerRunning; });
    if (status_.load() != kWorkerRunning) return plan::SinkClosedError();
    before = num_ops_++;
  }
  op->start = Clock::now();
  IssueAttempt(*op);
  ops_.Push(std::move(op));
  if (before == 0) cond_.notify_all();
  return Error();
}

void Worker::IssueAttempt(NorvelleOp& op) {
  auto future = std::make_shared<Future>();
  // The future keeps the request's handle, so the request's callback may only
  // hold the future weakly: a strong reference both ways would keep every
  // finished write alive until the end of the run.
  auto done = [weak = std::weak_ptr<Future>(future)](
                  nvkitcore::Cas cas, const nvkitcore::MutationToken&, const Error& err) {
    if (auto f = weak.lock()) f->Complete(cas, err);
  };
  auto issue = [&]() -> utils::Result<std::shared_ptr<nvkitcore::PendingOp>> {
    if (mode_ == 0) {
      return op.deleted ? agent_->Remove(op.key, 0, done)
                        : agent_->Set(op.key, op.value, op.flags, op.expiry, done);
    }
    const uint8_t datatype = op.datatype & 0x04;
    return op.deleted ? agent_->DeleteMeta(op.key, op.value, op.extra, datatype, meta_options_,
                                           op.flags, op.expiry, op.cas, op.rev_seqno, done)
                      : agent_->SetMeta(op.key, op.value, op.extra, datatype, meta_options_,
                                        op.flags, op.expiry, op.cas, op.rev_seqno, done);
  };
  auto pending = issue();
  if (pending.ok()) {
    future->SetOperation(*pending);
  } else {
    future->SetOperation(nullptr);
    future->Complete(0, pending.error());
  }
  op.future = std::move(future);
}

void Worker::Reissue(std::shared_ptr<NorvelleOp> op) {
  IssueAttempt(*op);
  // The write keeps its slot, so the queue always has room for it.
  ops_.Push(std::move(op));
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
    std::unique_lock lock(mu_);
    cond_.wait(lock, [&] { return num_ops_ != 0 || status_.load() != kWorkerRunning; });
    if (status_.load() != kWorkerRunning) return;
  }
  auto op = ops_.Pop();
  if (!op) return;
  if (Process(std::move(*op)) == Outcome::kFailed) {
    std::lock_guard lock(mu_);
    uint32_t expected = kWorkerRunning;
    status_.compare_exchange_strong(expected, kWorkerStopping);
  }
  // A worker that stopped after a failure refuses waiting callers at once.
  cond_.notify_all();
}

void Worker::Stopping() {
  std::optional<std::shared_ptr<NorvelleOp>> op;
  {
    std::unique_lock lock(mu_);
    if (num_ops_ == 0) {
      status_.exchange(kWorkerStopped);
      return;
    }
    // An admission may have counted its write and released the lock without
    // having queued it yet; it queues without the lock.
    op = ops_.Pop();
  }
  if (op) Process(std::move(*op));
}

void Worker::FinishOne() {
  int64_t before;
  {
    std::lock_guard lock(mu_);
    before = num_ops_--;
  }
  if (before == max_ops_) cond_.notify_all();
}

const char* Worker::Api(const NorvelleOp& op) const {
  if (mode_ == 0) return op.deleted ? "delete" : "set";
  return op.deleted ? "delete_with_meta" : "set_with_meta";
}

Worker::Outcome Worker::Process(std::shared_ptr<NorvelleOp> op) {
  auto [cas, err] = op->future->Get(settings_.attempt_window);
  (void)cas;
  if (!err) {
    FinishOne();
    return Outcome::kFinished;
  }
  const bool out_of_time = Clock::now() - op->start > settings_.retry_budget;
  auto fail = [&](const Error& reported) {
    on_error_(reported);
    FinishOne();
    return Outcome::kFailed;
  };

  // Plain sets carry no CAS, so "key exists" means the document was locked, not
  // that a newer version won: the write has not been stored and is tried again.
  const bool locked = mode_ == 0 && err == nvkitcore::ErrKeyExists();
  if (err == nvkitcore::ErrTmpFail() || err == nvkitcore::ErrNetwork() || locked) {
    if (err == nvkitcore::ErrNetwork()) {
      nvlog::Log("Operation on key %s failed due to network", op->key);
    }
    if (out_of_time) return fail(err);
    // A growing pause, counted from the failed attempt's issue, so that a server
    // that keeps refusing is not asked again in a tight loop.
    auto delay = settings_.first_backoff;
    for (int i = 0; i < op->attempts && delay < settings_.max_backoff; ++i) delay *= 2;
    delay = std::min(delay, settings_.max_backoff);
    ++op->attempts;
    std::this_thread::sleep_until(op->future->issued() + delay);
    Reissue(std::move(op));
    return Outcome::kReissued;
  }
  if (err == nvkitcore::ErrOverload() || err == ErrFutureTimeout()) {
    if (out_of_time) return fail(err);
    Reissue(std::move(op));
    return Outcome::kReissued;
  }
  if (err == nvkitcore::ErrAccessError()) {
    on_error_(utils::MakeError<AccessViolationError>(Api(*op)));
    FinishOne();
    return Outcome::kFailed;
  }
  if ((err == nvkitcore::ErrKeyNotFound() && op->deleted && mode_ == 3) ||
      err == nvkitcore::ErrKeyExists()) {
    FinishOne();
    return Outcome::kFinished;
  }
  return fail(err);
}

void Worker::Close() {
  std::call_once(closed_, [&] {
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      uint32_t expected = kWorkerRunning;
      changed = status_.compare_exchange_strong(expected, kWorkerStopping);
    }
    if (changed) cond_.notify_all();
    if (loop_.joinable()) loop_.join();
    agent_->Close();
  });
}

}  // namespace backup::norvelle
