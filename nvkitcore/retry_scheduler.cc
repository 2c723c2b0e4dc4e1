#include "nvkitcore/retry_scheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "nvkitcore/errors.h"

namespace nvkitcore {

struct RetryScheduler::State {
  explicit State(Requeue r) : requeue(std::move(r)) {}

  struct Entry {
    backup::utils::Timer timer;
    std::shared_ptr<MemdQRequest> request;
  };

  // Runs the retry `id` unless Close took it away first.
  void Fire(std::uint64_t id) {
    std::shared_ptr<MemdQRequest> request;
    {
      std::lock_guard lock(mu);
      auto it = waiting.find(id);
      if (it == waiting.end()) return;
      request = std::move(it->second.request);
      waiting.erase(it);
      ++handing_over;
    }
    requeue(request);
    {
      std::lock_guard lock(mu);
      --handing_over;
    }
    handed_over.notify_all();
  }

  const Requeue requeue;
  mutable std::mutex mu;
  std::condition_variable handed_over;
  std::map<std::uint64_t, Entry> waiting;
  std::uint64_t next_id = 0;
  int handing_over = 0;
  bool closed = false;
};

RetryScheduler::RetryScheduler(Requeue requeue, backup::utils::TimerService& timers)
    : state_(std::make_shared<State>(std::move(requeue))), timers_(timers) {}

RetryScheduler::~RetryScheduler() { Close(); }

void RetryScheduler::Schedule(const std::shared_ptr<MemdQRequest>& request,
                              std::chrono::nanoseconds delay) {
  std::unique_lock lock(state_->mu);
  if (state_->closed) {
    lock.unlock();
    request->TryCallback(nullptr, ErrShutdown());
    return;
  }
  const std::uint64_t id = ++state_->next_id;
  State::Entry& entry = state_->waiting[id];
  entry.request = request;
  // Armed under the lock, so the entry holds its timer before the timer can fire; the
  // callback takes this lock only after the timer service has started it.
  entry.timer = timers_.Schedule(
      std::chrono::duration_cast<backup::utils::TimerService::Clock::duration>(delay),
      [state = state_, id] { state->Fire(id); });
}

void RetryScheduler::Close() {
  std::map<std::uint64_t, State::Entry> waiting;
  {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    waiting.swap(state_->waiting);
    // A retry being handed over finishes first (against a routing table that is gone,
    // it fails with ErrShutdown() itself).
    state_->handed_over.wait(lock, [&] { return state_->handing_over == 0; });
  }
  for (auto& [id, entry] : waiting) {
    entry.timer.Cancel();
    entry.request->TryCallback(nullptr, ErrShutdown());
  }
}

std::size_t RetryScheduler::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

}  // namespace nvkitcore
