/*
 * Implements the write pool. Creation builds one worker per requested thread, and all workers
 * share one budget state. Each write callback packs its document into an operation and hands it to
 * the worker chosen by vbid modulo the worker count. Workers report permanent failures back
 * through HandleError, which records the run's error and fires the give-up watch once. Close
 * closes the workers and returns the recorded error; from then on the closed flag makes every
 * callback answer the sink-closed error.
 */
#include "backup/norvelle/write_pool.h"

#include "backup/plan/errors.h"
#include "nvkitcore/errors.h"
#include "nvlog/nvlog.h"

namespace backup::norvelle {

using utils::Error;

Error ConnectivityError() {
  return utils::NewError(
      "Not all data was sent to Norvelle due to connectivity issues. Check to make sure there "
      "were no server side failures. See the logs for for more details on what wasn't sent.");
}

utils::Result<std::shared_ptr<Callbacks>> CreateCallbacks(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const Roots& roots, WorkerOpMode mode, int64_t workers,
    const WritePoolSettings& settings) {
  // The command line refuses fewer threads; a pool without workers could place
  // no document, so it is refused here too rather than failing every write.
  if (workers < 1) {
    return utils::NewError("the write pool needs at least one worker, got " +
                           std::to_string(workers));
  }
  // Built with new because the constructor is private; make_shared could not reach it.
  auto pool = std::shared_ptr<Callbacks>(new Callbacks());
  pool->num_wkrs_ = workers;
  // Workers get a raw pointer, so they do not keep the pool alive; the pool closes them in Close
  // or its destructor.
  Callbacks* self = pool.get();
  // One outage, one budget: the first write to run out of time ends every worker's. And
  // one room for the requests of finished writes that the workers keep.
  auto shared = std::make_shared<Worker::Shared>();
  for (int64_t i = 0; i < workers; ++i) {
    auto worker = Worker::Create(host, username, password, bucket, roots, mode, settings, shared,
                                 [self](const Error& err) { self->HandleError(err); });
    if (!worker.ok()) {
      // The workers made so far are closed before the error returns, so their threads end first.
      pool->CloseWorkers();
      pool->closed_.Store(true);
      return worker.error();
    }
    pool->wkrs_.push_back(std::move(*worker));
  }
  return pool;
}

Callbacks::~Callbacks() { CloseWorkers(); }

void Callbacks::CloseWorkers() {
  for (auto& w : wkrs_) w->Close();
}

void Callbacks::HandleError(const Error& err) {
  nvlog::Error(err);
  // Overload and time-out mean the server was not reached in time, so the run reports the
  // connectivity text; the original error is already logged.
  Error recorded =
      (err == nvkitcore::ErrOverload() || err.Is(ErrFutureTimeout())) ? ConnectivityError() : err;
  {
    std::lock_guard lock(err_mu_);
    // A later error replaces an earlier one, so Close reports the last.
    err_ = std::move(recorded);
  }
  // The worker has stopped already: the run has failed, whatever comes after.
  std::lock_guard lock(watch_mu_);
  // Only the first error calls the watch; later ones still replace the recorded error.
  if (gave_up_) return;
  gave_up_ = true;
  // The watch runs under watch_mu_, so it must not call WatchGiveUp itself or it would deadlock on
  // that mutex.
  if (give_up_watch_) give_up_watch_();
}

void Callbacks::WatchGiveUp(std::function<void()> gave_up) {
  std::lock_guard lock(watch_mu_);
  give_up_watch_ = std::move(gave_up);
}

Error Callbacks::Close() {
  std::lock_guard lock(close_mu_);
  // A second Close gets the sink-closed error, not the run's error again.
  if (closed_.Load()) return plan::SinkClosedError();
  CloseWorkers();
  closed_.Store(true);
  std::lock_guard err_lock(err_mu_);
  return err_;
}

Error Callbacks::Write(bool deleted, uint64_t revseqno, uint64_t cas, uint32_t flags,
                       uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                       std::string value, utils::ReadAheadBudget::Share share) {
  if (closed_.Load()) return plan::SinkClosedError();
  // Every write of one partition, and so of one key, goes to one worker. For example, with 3
  // workers vbid 1024 goes to worker 1, since 1024 = 3 × 341 + 1.
  Worker& worker = *wkrs_[vbid % num_wkrs_];
  NorvelleOp op;
  op.key = std::move(key);
  op.value = std::make_shared<const std::string>(std::move(value));
  op.expiry = expiry;
  op.flags = flags;
  op.cas = cas;
  op.rev_seqno = revseqno;
  op.datatype = datatype;
  op.deleted = deleted;
  // The budget share travels with the operation and is given back once the write is answered or
  // refused.
  op.share = std::move(share);
  return worker.Admit(std::move(op));
}

Error Callbacks::Deletion(uint64_t, uint64_t revseqno, uint64_t cas, uint32_t flags,
                          uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                          std::string value) {
  // Deletions carry no budget share.
  return Write(true, revseqno, cas, flags, expiry, datatype, vbid, std::move(key), std::move(value),
               {});
}

Error Callbacks::Expiration(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                            uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                            std::string value) {
  // An expiration is written exactly as a deletion.
  return Deletion(seqno, revseqno, cas, flags, expiry, datatype, vbid, std::move(key),
                  std::move(value));
}

Error Callbacks::Mutation(uint64_t, uint64_t revseqno, uint64_t cas, uint32_t flags,
                          uint32_t expiry, uint32_t, uint8_t datatype, uint16_t vbid,
                          std::string key, std::string value, utils::ReadAheadBudget::Share share) {
  // The seqno and locktime are not used.
  return Write(false, revseqno, cas, flags, expiry, datatype, vbid, std::move(key),
               std::move(value), std::move(share));
}

Error Callbacks::PersistFailoverLog(uint16_t, const value::FailoverLog&) {
  // There is nothing to store here; the call only reports whether the pool is closed.
  return closed_.Load() ? plan::SinkClosedError() : Error();
}

Error Callbacks::SnapshotMarker(uint64_t, uint64_t, uint16_t) {
  return closed_.Load() ? plan::SinkClosedError() : Error();
}

}  // namespace backup::norvelle
