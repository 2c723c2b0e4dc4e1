#include "backup/utils/interrupt_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace backup::utils {

const Error& InterruptedError() {
  static const Error error = NewError("interrupted");
  return error;
}

InterruptWatcher::InterruptWatcher(std::function<void(int signo)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  // A closed terminal or a dropped session stops a run as the user does.
  sigaddset(&signals_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_mask_);
  signal_fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || stop_fd_ < 0) {
    // Nothing can watch: the signals keep their default effect.
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    state_.store(State::kDisarmed);
    return;
  }
  thread_ = Thread("interrupt watcher", [this] { Run(); });
}

InterruptWatcher::~InterruptWatcher() {
  if (thread_.Joinable()) {
    uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.Join();
    // A signal that came after the watching stopped is pending here; the run
    // is over, so it is dropped rather than let kill the process.
    timespec now{};
    while (sigtimedwait(&signals_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool InterruptWatcher::Disarm() {
  State expected = State::kWatching;
  if (state_.compare_exchange_strong(expected, State::kDisarmed)) return true;
  return expected == State::kDisarmed;
}

void InterruptWatcher::Run() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  bool signalled = false;
  for (;;) {
    // Once a signal was taken only the stop is watched: the signals reach this
    // thread, unblocked, and end the process.
    if (::poll(fds + (signalled ? 1 : 0), signalled ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!signalled && fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
      signalled = true;
      // Every other thread blocks the signals; this one takes the next as the
      // signal's default: the process ends at once.
      pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
      State expected = State::kWatching;
      if (state_.compare_exchange_strong(expected, State::kInterrupted)) {
        on_interrupt_(static_cast<int>(info.ssi_signo));
      } else {
        // The outcome is decided and the run is ending; what is left of it
        // (printing the result line to a reader that does not read, say) must
        // not outlast the user's wish to stop it.
        ::raise(static_cast<int>(info.ssi_signo));
      }
      continue;
    }
    if (fds[1].revents != 0) return;
  }
}

}  // namespace backup::utils
