#pragma once

#include <functional>
#include <string>
#include <thread>

namespace backup::utils {

// What happens when an exception escapes a thread's body: the programs install a
// handler that prints the run's failure line and ends the process with status 1.
// The handler runs on the failing thread and must not return to it; when it does
// (or none is installed) the process aborts after writing the cause to standard
// error. Install it once, before the first thread starts.
using ThreadEscapeHandler = void (*)(const std::string& thread_name, const std::string& what);
void SetThreadEscapeHandler(ThreadEscapeHandler handler);

// Runs `body` and turns an exception that escapes it (std::bad_alloc included)
// into a call of the escape handler, so no exception ever reaches
// std::terminate. Every thread of the product runs its body through this guard;
// Thread does it for the threads it starts.
void GuardThreadBody(const std::string& name, const std::function<void()>& body) noexcept;

// Thread owns one running thread whose body runs under GuardThreadBody. The
// owner joins it in its Close (Join), or at the latest when the Thread is
// destroyed; it is never detached. Join from the thread itself is refused
// (std::terminate would follow), so a thread that ends its own owner must hand
// the join to another thread. Not thread-safe: one owner calls Join.
class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> body);
  ~Thread();
  Thread(Thread&& other) noexcept = default;
  // Joins the thread this one held before taking the other's.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits for the body to end; does nothing when there is no thread, it was
  // already joined, or the caller is the thread itself (its owner is closing
  // from inside it, and the last reference joins it from elsewhere).
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
  // The running thread's id; the empty id once joined, or with no thread.
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
};

}  // namespace backup::utils
