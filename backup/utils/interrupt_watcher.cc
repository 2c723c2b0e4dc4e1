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
  static const Error& error = *new Error(NewError("interrupted"));
  return error;
}

namespace {

void Post(int event_fd) {
  uint64_t one = 1;
  while (::write(event_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void(const Error& cause)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  // A closed terminal or a dropped session stops a run as the user does.
  sigaddset(&signals_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_mask_);
  signal_fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
  fail_fd_ = ::eventfd(0, EFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || fail_fd_ < 0 || stop_fd_ < 0) {
    // Nothing can watch: the signals keep their default effect, and the
    // descriptors that did open go back to a run that is short of them.
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    state_.store(State::kDisarmed);
    for (int* fd : {&signal_fd_, &fail_fd_, &stop_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return;
  }
  thread_ = Thread("interrupt watcher", [this] { Run(); });
}

InterruptWatcher::~InterruptWatcher() {
  if (thread_.Joinable()) {
    Post(stop_fd_);
    thread_.Join();
    // A signal that came after the watching stopped is pending here; the run
    // is over, so it is dropped rather than let kill the process.
    timespec now{};
    while (sigtimedwait(&signals_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  for (int fd : {signal_fd_, fail_fd_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool InterruptWatcher::Disarm() {
  State expected = State::kWatching;
  if (state_.compare_exchange_strong(expected, State::kDisarmed)) return true;
  return expected == State::kDisarmed;
}

bool InterruptWatcher::Fail(const Error& cause) {
  if (!thread_.Joinable()) return false;
  if (state_.load() != State::kWatching) return true;
  {
    std::lock_guard lock(failure_mu_);
    if (failure_) return true;
    failure_ = cause;
  }
  Post(fail_fd_);
  return true;
}

Error InterruptWatcher::Reported() {
  uint64_t count = 0;
  if (::read(fail_fd_, &count, sizeof count) != sizeof count) return Error();
  std::lock_guard lock(failure_mu_);
  return failure_;
}

void InterruptWatcher::Run() {
  pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {fail_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  pollfd& stop = fds[2];
  bool ended = false;
  for (;;) {
    // Once a cause was taken only the stop is watched: the signals reach this
    // thread, unblocked, and end the process.
    if (::poll(ended ? &stop : fds, ended ? 1 : 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.revents != 0) return;
    int signo = 0;
    Error cause;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
      signo = static_cast<int>(info.ssi_signo);
      cause = InterruptedError();
    } else if (fds[1].revents != 0) {
      cause = Reported();
      if (!cause) continue;
    } else {
      continue;
    }
    ended = true;
    // Every other thread blocks the signals; this one takes the next as the
    // signal's default: the process ends at once.
    pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    State expected = State::kWatching;
    if (state_.compare_exchange_strong(expected, State::kInterrupted)) {
      on_interrupt_(cause);
    } else if (signo != 0) {
      // The outcome is decided and the run is ending; what is left of it
      // (printing the result line to a reader that does not read, say) must
      // not outlast the user's wish to stop it.
      ::raise(signo);
    }
  }
}

}  // namespace backup::utils
