#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "backup/utils/timer_service.h"
#include "nvkitcore/memd_request.h"

namespace nvkitcore {

// RetryScheduler holds the requests an agent sends again after a delay (not-my-vbucket
// answers, error-map retries) until their delay is over, then hands each to `requeue` on
// the timer service's thread. A pending retry costs a timer entry, never a thread.
//
// Owned by the agent. Schedule from any thread (usually a connection's reader); Close once
// the agent stops: it fails every request still waiting with ErrShutdown() and waits until
// a request being handed over has been re-queued, so that nothing of the scheduler runs
// after Close returns. A request scheduled after Close fails at once.
class RetryScheduler {
 public:
  using Requeue = std::function<void(const std::shared_ptr<MemdQRequest>&)>;

  explicit RetryScheduler(Requeue requeue, backup::utils::TimerService& timers =
                                               backup::utils::TimerService::Default());
  ~RetryScheduler();
  RetryScheduler(const RetryScheduler&) = delete;
  RetryScheduler& operator=(const RetryScheduler&) = delete;

  void Schedule(const std::shared_ptr<MemdQRequest>& request, std::chrono::nanoseconds delay);
  void Close();

  // Requests waiting for their delay.
  std::size_t Pending() const;

 private:
  struct State;
  // Shared with the timers' callbacks, which may still run while Close takes the
  // requests away; they find their entry gone and do nothing.
  std::shared_ptr<State> state_;
  backup::utils::TimerService& timers_;
};

}  // namespace nvkitcore
