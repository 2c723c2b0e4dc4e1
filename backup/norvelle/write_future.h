#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "backup/utils/clock.h"
#include "backup/utils/error.h"
#include "backup/utils/signal.h"
#include "nvkitcore/pending_op.h"

namespace backup::norvelle {

// How long a write is tried again after transient failures, unless its pool is set
// otherwise (WritePoolSettings::retry_budget).
inline constexpr std::chrono::seconds kDefaultRetryBudget{180};

// "Timeout occurred (<budget in seconds> sec) on operation".
std::string OutOfTimeText(std::chrono::nanoseconds budget);

// A signal that never fires: waiting on it is a plain sleep on a clock until a deadline.
const utils::Signal& NeverFires();

// What a write reports when its attempt got no answer within the attempt window,
// or when it ran out of retry time: the text of the default budget. A single instance:
// compare by identity.
const utils::Error& ErrFutureTimeout();

// Future is the result of one attempt of one write: pending until the agent's
// completion or the time-out, whichever comes first; the other one then changes
// nothing. A write keeps one Future for all its attempts (and a worker reuses it
// for later writes): Renew starts the next attempt, and answers that name an
// earlier attempt are ignored, as if each attempt had a record of its own. Renewed
// by the thread that issues the attempt, never while the loop thread waits on it;
// completed from an agent thread; waited for by the worker's loop thread. The issue time and the
// waits are read from `clock` (the steady clock unless a test hands in another).
// Every member but `released_` is guarded by the future's own mutex, which is
// never held while calling into the agent.
class Future {
 public:
  enum Status : int64_t { kPending = 1, kCompleted = 2, kTimedOut = 4 };

  explicit Future(std::shared_ptr<utils::Clock> clock = utils::Clock::Real());

  // Starts a new attempt: pending again, issued now (its window starts here), with
  // no handle; returns the attempt's number for CompleteAttempt.
  uint64_t Renew();
  // Records the issued request's handle (none when the agent refused it at once).
  void SetOperation(std::shared_ptr<nvkitcore::PendingOp> op);
  // The agent's answer; ignored once the attempt timed out.
  void Complete(uint64_t cas, utils::Error err);
  // The answer to attempt `attempt`; ignored unless that is still the current one.
  void CompleteAttempt(uint64_t attempt, uint64_t cas, utils::Error err);
  // Ends a pending attempt with ErrFutureTimeout() and cancels its request.
  void Timeout();
  // Waits until the attempt is decided, at the latest `window` after it was
  // issued (then it times out). An attempt refused for overload is held back
  // until its window is over, so that an overloaded server is not asked again
  // at once.
  std::pair<uint64_t, utils::Error> Get(std::chrono::nanoseconds window);
  // The current attempt's request handle, leaving none: for a decided attempt, whose
  // request (and the value it keeps) is of no more use.
  std::shared_ptr<nvkitcore::PendingOp> TakeOperation();

  utils::Clock::TimePoint issued() const;
  Status status() const;

 private:
  const std::shared_ptr<utils::Clock> clock_;
  mutable std::mutex mu_;
  utils::Signal released_;  // fires once the attempt is decided
  std::shared_ptr<nvkitcore::PendingOp> op_;
  utils::Clock::TimePoint st_;
  uint64_t cas_ = 0;
  utils::Error err_;
  Status status_ = kPending;
  uint64_t attempt_ = 0;
};

}  // namespace backup::norvelle
