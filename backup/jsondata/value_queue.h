#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace backup::jsondata {

// ValueQueue is a bounded FIFO of byte strings from any number of producers to one
// consumer that takes everything queued at once. Producers wake a waiting consumer only
// when a batch has gathered (or at Wake), and the consumer wakes producers only when some
// wait for room, so a stream of small values costs a handful of wake-ups per batch rather
// than one per value. Push may be called from any thread; PopAll from one consumer; Wake
// and Seal from any thread.
class ValueQueue {
 public:
  // A consumer waits for `batch` values (at most `capacity`) before it is woken.
  ValueQueue(size_t capacity, size_t batch);
  ValueQueue(const ValueQueue&) = delete;
  ValueQueue& operator=(const ValueQueue&) = delete;

  // Waits while `capacity` values are queued. Once the queue is sealed, never returns:
  // the value would not be written, and the process is on its way out.
  void Push(std::string value);

  // Waits until a batch is queued, Wake was called, or `timeout` passed, then moves every
  // queued value into `out` (replacing its contents) in queue order. False when there was
  // none.
  bool PopAll(std::chrono::milliseconds timeout, std::deque<std::string>* out);

  // From now on PopAll returns at once with whatever is queued (the producers are done).
  void Wake();

  // Takes nothing more (Push waits for good) and wakes the consumer as Wake does: for a
  // writer that must write out what it holds because the process is ending.
  void Seal();
  bool sealed();

 private:
  const size_t capacity_;
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::string> items_;
  bool consumer_waiting_ = false;
  int producers_waiting_ = 0;
  bool woken_ = false;
  bool sealed_ = false;
};

}  // namespace backup::jsondata
