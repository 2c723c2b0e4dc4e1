#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "nvkitcore/memd_request.h"

namespace nvkitcore {

class MemdOpConsumer;

// MemdOpQueue is a pipeline's first-in first-out request queue. Pushing is bounded by a
// capacity the caller passes (retries pass none); the list itself has no bound. A request
// is in at most one queue at a time (its `queued_with`). Always owned by shared_ptr; any
// thread may push, pop through a consumer, remove, close and drain.
class MemdOpQueue : public std::enable_shared_from_this<MemdOpQueue> {
 public:
  static std::shared_ptr<MemdOpQueue> New();

  // errOpQueueClosed, errOpQueueFull (capacity > 0 and reached) or errAlreadyQueued.
  backup::utils::Error Push(const std::shared_ptr<MemdQRequest>& request, int capacity);
  // Removes the request if this queue holds it.
  bool Remove(const std::shared_ptr<MemdQRequest>& request);
  void Close();
  bool IsOpen() const;
  std::size_t Size() const;
  // Hands every request of a closed queue to `callback` in order (under the queue's lock;
  // the callback must not push to this queue). Refused on an open queue.
  void Drain(const std::function<void(const std::shared_ptr<MemdQRequest>&)>& callback);
  std::shared_ptr<MemdOpConsumer> Consumer();
  std::string DebugString() const;

 private:
  friend class MemdOpConsumer;
  MemdOpQueue() = default;
  std::shared_ptr<MemdQRequest> TakeHeadLocked();

  // Waits (with `lock` held) until `ready` holds; `want` is how many requests this
  // waiter needs before a push is worth waking it for.
  template <typename Ready>
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::size_t want, Ready ready);
  template <typename Ready>
  bool WaitUntilLocked(std::unique_lock<std::mutex>& lock, std::size_t want,
                       std::chrono::steady_clock::time_point deadline, Ready ready);

  mutable std::mutex lock_;
  std::condition_variable signal_;
  std::deque<std::shared_ptr<MemdQRequest>> items_;
  // The size of items_, changed with it under the lock and read without it by a consumer
  // that looks before it sleeps.
  std::atomic<std::size_t> count_{0};
  bool is_open_ = true;
  // The fewest requests that some waiting consumer is woken for (0: nobody waits). A
  // push wakes only when the queue has reached it, so a consumer that gathers a batch
  // is not woken for every request.
  std::size_t wake_at_ = 0;
  int waiters_ = 0;
};

// MemdOpConsumer is one reader's handle on a queue: closing it wakes that reader without
// closing the queue. Used by one pipeline client; Close from any thread.
class MemdOpConsumer {
 public:
  explicit MemdOpConsumer(std::shared_ptr<MemdOpQueue> parent) : parent_(std::move(parent)) {}

  // Waits for a request; null once the queue or this consumer is closed (requests left in
  // a closed queue stay there for Drain).
  std::shared_ptr<MemdQRequest> Pop();
  // Like Pop, then takes up to `max` - 1 more requests that are already waiting.
  std::vector<std::shared_ptr<MemdQRequest>> PopBatch(std::size_t max);
  // Like PopBatch, but once a request is waiting it lingers (up to `linger`) until
  // `gather` requests are waiting, so that many go out with one write. For a writer
  // whose server has plenty of work in hand already.
  std::vector<std::shared_ptr<MemdQRequest>> GatherBatch(std::size_t max, std::size_t gather,
                                                         std::chrono::nanoseconds linger);
  void Close();

 private:
  std::shared_ptr<MemdOpQueue> parent_;
  bool is_closed_ = false;  // guarded by the parent's lock
};

}  // namespace nvkitcore
