#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace backup::utils {

// Signal is a one-shot event, like closing a channel: it starts open, Close()
// fires it once, and every waiter (past and future) wakes. Any thread may call
// any method.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; true only for the call that fired it.
  bool Close();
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
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace backup::utils
