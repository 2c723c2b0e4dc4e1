#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace backup::utils {

class WakeBatch;

// Signal is a one-shot event, like closing a channel: it starts open, Close()
// fires it once, and every waiter (past and future) wakes. Any thread may call
// any method. Firing, reopening and looking cost no lock while nobody sleeps on
// the signal: a write's completion fires one per document, mostly unobserved.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; true only for the call that fired it.
  bool Close();
  // Fires the signal as Close does, but leaves waking the threads that sleep on it now to
  // `batch` (at once when it is null). The signal must outlive the batch's next flush.
  bool Close(WakeBatch* batch);
  // Opens a fired signal again, for an owner that reuses it for its next event. Only
  // while no thread waits on it and none may still fire it for the event before.
  void Reopen();
  bool IsClosed() const;
  void Wait() const;
  // True when the signal fired before the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  // Waits until the signal fires (true) or `give_up` answers true (false). `give_up` is
  // asked at once and again after each Notify, under the signal's lock: it must be quick
  // and take no lock of a thread that calls Notify.
  bool WaitUnless(const std::function<bool()>& give_up) const;
  // Has every WaitUnless caller ask its `give_up` again.
  void Notify() const;

 private:
  friend class WakeBatch;
  void WakeSleepers() const;

  // Counts a sleeper in, runs `wait` on the held lock, counts it out.
  template <class SleepFn>
  bool Sleep(SleepFn wait) const;

  // closed_ and sleepers_ are sequentially consistent: a closer that stores closed_
  // and then finds no sleeper is certain that any later sleeper, which counts itself
  // in before it looks at closed_, sees it fired.
  std::atomic<bool> closed_{false};
  mutable std::atomic<int> sleepers_{0};
  mutable std::mutex mu_;  // held by a sleeper between counting itself in and sleeping
  mutable std::condition_variable cv_;
};

}  // namespace backup::utils
