#include "backup/norvelle/write_future.h"

#include <fmt/format.h>

#include "backup/utils/spin_before_sleep.h"
#include "backup/utils/wake_batch.h"
#include "nvkitcore/errors.h"

namespace backup::norvelle {

std::string OutOfTimeText(std::chrono::nanoseconds budget) {
  const double seconds = std::chrono::duration<double>(budget).count();
  return fmt::format("Timeout occurred ({:g} sec) on operation", seconds);
}

const utils::Signal& NeverFires() {
  static const utils::Signal never;
  return never;
}

const utils::Error& ErrFutureTimeout() {
  static const utils::Error& err =
      *new utils::Error(utils::NewError(OutOfTimeText(kDefaultRetryBudget)));
  return err;
}

Future::Future(std::shared_ptr<utils::Clock> clock)
    : clock_(std::move(clock)), st_(clock_->Now()) {}

void Future::SetOperation(std::shared_ptr<nvkitcore::PendingOp> op) {
  std::lock_guard lock(mu_);
  op_ = std::move(op);
}

uint64_t Future::Renew() {
  const utils::Clock::TimePoint now = clock_->Now();
  std::shared_ptr<nvkitcore::PendingOp> previous;  // let go of after the lock
  std::lock_guard lock(mu_);
  previous = std::move(op_);
  op_.reset();
  st_ = now;
  cas_ = 0;
  err_ = utils::Error();
  status_ = kPending;
  released_.Reopen();
  return ++attempt_;
}

void Future::Complete(uint64_t cas, utils::Error err) {
  uint64_t attempt;
  {
    std::lock_guard lock(mu_);
    attempt = attempt_;
  }
  CompleteAttempt(attempt, cas, std::move(err));
}

// The signal is fired under the mutex: once the mutex is let go, a later attempt
// may reopen it, and an answer must never fire the signal of another attempt.
void Future::CompleteAttempt(uint64_t attempt, uint64_t cas, utils::Error err) {
  std::lock_guard lock(mu_);
  if (attempt != attempt_ || status_ != kPending) return;
  cas_ = cas;
  err_ = std::move(err);
  status_ = kCompleted;
  // Answers come in bursts on a connection's reader: the loop thread is woken once the
  // reader has gone through the burst, not for each answer.
  released_.Close(utils::WakeBatch::Current());
}

void Future::Timeout() {
  std::shared_ptr<nvkitcore::PendingOp> op;
  {
    std::lock_guard lock(mu_);
    if (status_ != kPending) return;
    err_ = ErrFutureTimeout();
    status_ = kTimedOut;
    op = op_;
    released_.Close();
  }
  // The cancel takes the agent's locks, which an agent thread may hold while it
  // waits for this future's mutex in Complete; so it runs after the mutex is
  // released. The status is already final, so a late answer changes nothing.
  if (op) op->Cancel();
}

std::pair<uint64_t, utils::Error> Future::Get(std::chrono::nanoseconds window) {
  // An attempt already decided (the common case: answers come in while the loop
  // thread deals with earlier writes) costs one lock.
  std::unique_lock lock(mu_);
  const utils::Clock::TimePoint deadline = st_ + window;
  if (status_ == kPending) {
    lock.unlock();
    // Answers come in bursts on the connection's reader: a few looks before the sleep
    // may spare a sleep and a wake-up.
    utils::SpinBeforeSleep([&] { return released_.IsClosed(); }, utils::kLockedHandOff);
    // A fired signal means the attempt was decided (answered or timed out); otherwise
    // the window is over and the attempt times out now, unless an answer slips in first.
    if (!(clock_->Now() < deadline && clock_->WaitUntil(released_, deadline))) Timeout();
    lock.lock();
  }
  if (err_ == nvkitcore::ErrOverload()) {
    lock.unlock();
    clock_->WaitUntil(NeverFires(), deadline);
    lock.lock();
  }
  return {cas_, err_};
}

std::shared_ptr<nvkitcore::PendingOp> Future::TakeOperation() {
  std::lock_guard lock(mu_);
  return std::move(op_);
}

utils::Clock::TimePoint Future::issued() const {
  std::lock_guard lock(mu_);
  return st_;
}

Future::Status Future::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace backup::norvelle
