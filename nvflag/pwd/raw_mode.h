#pragma once

#include <signal.h>
#include <termios.h>

#include "backup/utils/error.h"

namespace nvflag::pwd {

// RawMode holds a terminal in raw mode (no echo, bytes one at a time, Ctrl-C
// as a byte) from Enter until Restore or its destruction, which put the saved
// mode back. Meanwhile a signal that would end the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and the other terminating ones left at their default)
// restores the saved mode first and then ends the process as it would have,
// so the shell gets its terminal back with echo on and sees the same exit
// status. Signals the process handles or ignores are left alone. One RawMode
// at a time per process, used by one thread: the signals are held back in that
// thread while the handlers are taken down.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { Restore(); }

  backup::utils::Error Enter();
  void Restore();

  // How many signals the handlers cover.
  static constexpr int kSignals = 13;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  // The dispositions the handlers replaced, in the order of the signals.
  struct sigaction previous_[kSignals] = {};
  bool replaced_[kSignals] = {};
};

}  // namespace nvflag::pwd
