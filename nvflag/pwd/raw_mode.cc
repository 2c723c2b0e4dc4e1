#include "nvflag/pwd/raw_mode.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace nvflag::pwd {
namespace {

// The signals whose default effect ends the process and that can come from
// outside while a prompt waits for a key. SIGABRT is among them, so that a
// prompt cut short by abort() leaves the terminal usable too.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT};
static_assert(std::size(kEndingSignals) == RawMode::kSignals);

// The terminal the handler restores: its descriptor (-1 when none) and saved
// mode, written before any handler is installed and read only by the handler.
std::atomic<int> g_terminal{-1};
termios g_saved_mode;

void RestoreThenEnd(int signo) {
  const int saved_errno = errno;
  int fd = g_terminal.load(std::memory_order_acquire);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_saved_mode);
  // The disposition is back at its default (SA_RESETHAND) and the signal is
  // not held back (SA_NODEFER): raising it again ends the process by it.
  raise(signo);
  errno = saved_errno;
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kEndingSignals) sigaddset(&set, signo);
  return set;
}

backup::utils::Error ErrnoError() { return backup::utils::NewError(std::strerror(errno)); }

}  // namespace

backup::utils::Error RawMode::Enter() {
  if (tcgetattr(fd_, &saved_) != 0) return ErrnoError();
  g_saved_mode = saved_;
  g_terminal.store(fd_, std::memory_order_release);
  struct sigaction restore {};
  restore.sa_handler = RestoreThenEnd;
  sigemptyset(&restore.sa_mask);
  restore.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int i = 0; i < kSignals; ++i) {
    struct sigaction now {};
    if (sigaction(kEndingSignals[i], nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    replaced_[i] = sigaction(kEndingSignals[i], &restore, &previous_[i]) == 0;
  }
  active_ = true;
  termios raw = saved_;
  // No echo, byte-at-a-time input, and Ctrl-C arrives as the byte 3.
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd_, TCSANOW, &raw) != 0) {
    backup::utils::Error err = ErrnoError();
    Restore();
    return err;
  }
  return backup::utils::Error();
}

void RawMode::Restore() {
  if (!active_) return;
  active_ = false;
  // Held back until the mode and the dispositions are both back, so a signal
  // in between finds neither a raw terminal nor a handler that is going.
  const sigset_t ending = EndingSignals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  tcsetattr(fd_, TCSANOW, &saved_);
  for (int i = 0; i < kSignals; ++i) {
    if (replaced_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
    replaced_[i] = false;
  }
  g_terminal.store(-1, std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace nvflag::pwd
