#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "backup/utils/error.h"
#include "backup/utils/thread.h"

namespace backup::utils {

// "interrupted": the cause of a run that SIGINT, SIGTERM or SIGHUP ended. A
// single instance.
const Error& InterruptedError();

// InterruptWatcher turns the process's first SIGINT, SIGTERM or SIGHUP, or
// the first failure reported through Fail, into a call of `on_interrupt` on a
// thread of its own, with the cause (InterruptedError() for a signal), and
// lets a signal after that end the process at once, as the signal does by
// default, also after `on_interrupt` returned. It blocks the three signals in
// the thread that creates it, and so in every thread started afterwards,
// which inherit the block: create it before the run starts any thread (a
// thread started earlier would take the signal itself, and die of it). Disarm
// hands the outcome to its caller: a signal after it calls nothing and takes
// its default effect, so a run that has its outcome but cannot finish still
// ends when told to, and a failure after it is ignored. Destroying the watcher
// (on the thread that created it) joins its thread, drops a signal that came
// while it was going and gives the creating thread its signal mask back. Fail
// may be called from any thread while the watcher lives.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void(const Error& cause)> on_interrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Takes the outcome: true when no interrupt was taken first. False while
  // (or after) `on_interrupt` runs, which then decides how the run ends.
  bool Disarm();

  // Ends the run with `cause` as a first signal would, unless the outcome is
  // taken already; the first failure reported wins. Returns at once: false
  // only when the watcher watches nothing (it could not be set up), and the
  // caller must end the run itself.
  bool Fail(const Error& cause);

  // Whether the caller is the watcher's own thread, the one that runs
  // `on_interrupt`.
  bool OnItsThread() const { return thread_.IsCurrent(); }

 private:
  enum class State { kWatching, kInterrupted, kDisarmed };

  void Run();
  // The failure Fail reported, once its event was read.
  Error Reported();

  std::function<void(const Error&)> on_interrupt_;
  std::atomic<State> state_{State::kWatching};
  sigset_t signals_;
  sigset_t previous_mask_;
  int signal_fd_ = -1;
  int fail_fd_ = -1;
  int stop_fd_ = -1;
  std::mutex failure_mu_;
  Error failure_;  // guarded by failure_mu_
  Thread thread_;
};

}  // namespace backup::utils
