#pragma once

#include <vector>

namespace backup::utils {

class Signal;

// WakeBatch holds back the wake-ups of signals fired on one thread while that thread
// works through a burst of events, and wakes their sleepers together when the burst is
// over. A connection's reader resolves every answer that one read brought in: woken for
// the first, the thread that waits for those answers would take its processor from the
// reader (or sleep again on the next answer) once per answer, where one wake-up covers
// them all.
//
// A fired signal reads as fired at once, to lookers and to later sleepers alike; only
// the sleepers of the moment are woken late. The owner flushes the batch before its
// thread waits for anything (a read that may block included) and on its way out, so no
// wake-up is held while the thread that holds it sleeps. Only a signal that outlives the
// batch's next flush may be handed to it.
//
// Made and used on one thread; while it lives it is that thread's batch (Current()).
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The calling thread's batch, or null when it holds none.
  static WakeBatch* Current();

  // Whether it holds a wake-up, to be given by the next flush.
  bool Holds() const { return !held_.empty(); }
  // Wakes the sleepers of every signal handed over since the last flush.
  void Flush();

 private:
  friend class Signal;
  void Hold(const Signal& signal) { held_.push_back(&signal); }

  std::vector<const Signal*> held_;
  WakeBatch* outer_;
};

}  // namespace backup::utils
