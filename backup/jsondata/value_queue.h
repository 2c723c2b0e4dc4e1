#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "backup/utils/read_ahead_budget.h"

namespace backup::jsondata {

// ValueQueue is a FIFO of byte strings from any number of producers to one consumer that
// takes everything queued at once. It holds at most `capacity` values, and at most
// `capacity_bytes` bytes of values counting those the consumer has taken and not yet
// written (Done); a value larger than that passes alone, when nothing else is held. Producers
// wake a waiting consumer only when a batch has gathered, when one of them has to wait for
// room (or at Wake), and the consumer wakes producers only when some wait for room, so a
// stream of small values costs a handful of wake-ups per batch rather than one per value.
//
// A value pushed while its thread hands on a read-ahead share (a stream event's, see
// ReadAheadHandOver) takes that share along: it goes back to its budget when the consumer
// is Done with the value, so the bytes read ahead count until they are written.
//
// Push may be called from any thread; PopAll and Done from one consumer; Wake and Seal from
// any thread.
class ValueQueue {
 public:
  // A consumer waits for `batch` values (at most `capacity`) before it is woken.
  ValueQueue(size_t capacity, size_t capacity_bytes, size_t batch);
  ValueQueue(const ValueQueue&) = delete;
  ValueQueue& operator=(const ValueQueue&) = delete;

  // Waits while the value does not fit. Once the queue is sealed, never returns: the
  // value would not be written, and the process is on its way out.
  void Push(std::string value);

  // What PopAll found, decided under the queue's lock: the end is never reported while a
  // value is queued.
  enum class Taken {
    kValues,    // `out` holds values
    kNone,      // nothing queued yet; more may come
    kFinished,  // nothing queued, and Wake said that nothing more comes
    kSealed,    // nothing queued, and the queue is sealed
  };

  // Waits until a batch is queued, Wake or Seal was called, or `timeout` passed, then moves
  // every queued value into `out` (replacing its contents) in queue order. Their bytes count
  // until Done.
  Taken PopAll(std::chrono::milliseconds timeout, std::deque<std::string>* out);

  // The consumer is finished with the values PopAll gave it: their bytes no longer count,
  // and the read-ahead shares they carried go back.
  void Done();

  // The producers are done: PopAll no longer waits, and reports kFinished once the queue is
  // empty.
  void Wake();

  // Takes nothing more (Push waits for good) and wakes the consumer as Wake does, which
  // then gets what is queued and kSealed after it: for a writer that must write out what
  // it holds because the process is ending.
  void Seal();

 private:
  // Whether a value of `size` bytes fits now; with mu_ held.
  bool Fits(size_t size) const;
  // Keeps `share` among `shares`, joined to one of its budget; with mu_ held.
  static void Keep(utils::ReadAheadBudget::Share share,
                   std::vector<utils::ReadAheadBudget::Share>& shares);

  const size_t capacity_;
  const size_t capacity_bytes_;
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::string> items_;
  size_t bytes_ = 0;       // of items_
  size_t held_bytes_ = 0;  // of the values the consumer has taken and is not done with
  // The read-ahead shares of the queued values, and of those the consumer has taken.
  std::vector<utils::ReadAheadBudget::Share> shares_;
  std::vector<utils::ReadAheadBudget::Share> held_shares_;
  bool consumer_waiting_ = false;
  int producers_waiting_ = 0;
  bool woken_ = false;
  bool sealed_ = false;
};

}  // namespace backup::jsondata
