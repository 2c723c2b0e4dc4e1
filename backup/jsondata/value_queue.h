#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/utils/large_spares.h"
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
// A value may come with the read-ahead share that paid for it (a stream event's): the share
// travels with the value to the consumer, who gives it back once it has written the value
// (see Batch). While shares are queued a reader may be waiting for the room they hold: a
// reader about to wait says so (RoomWanted), and from then on, as long as a reader waits in
// the line of the queue's budget, the consumer takes each value as it comes rather than wait
// for a batch. The queue looks at the budget only when the consumer takes values or is about
// to wait, never on a producer's path.
//
// Push may be called from any thread; PopAll and Done from one consumer; RoomWanted, Wake and
// Seal from any thread.
class ValueQueue {
 public:
  // A value of this many bytes or more keeps its own share in the queue, so that its room
  // goes back as soon as it is written, and its buffer with it to the spares that keep
  // large buffers; the shares of smaller values are joined.
  static constexpr size_t kOwnShareFrom = utils::LargeSpares::kMinCapacity;

  // A queued value and, when it is of kOwnShareFrom bytes or more, the share that paid for
  // it (an empty one when nothing did), to give back once that value is written. A smaller
  // value's share is joined with the others' in its batch.
  struct Item {
    std::string value;
    utils::ReadAheadBudget::Share share;
  };

  // What the consumer takes at once: the values in queue order, each large one with its
  // share, and the smaller values' shares joined in `shares` (one per budget), to give back
  // once they are all written. Whatever is left in it goes back at the next PopAll.
  struct Batch {
    std::vector<Item> items;
    std::vector<utils::ReadAheadBudget::Share> shares;

    void Clear();
  };

  // A consumer waits for `batch` values (at most `capacity`) before it is woken, unless room
  // of `read_ahead` is wanted (none: no reader's wait is watched).
  ValueQueue(size_t capacity, size_t capacity_bytes, size_t batch,
             std::shared_ptr<const utils::ReadAheadBudget> read_ahead = nullptr);
  ValueQueue(const ValueQueue&) = delete;
  ValueQueue& operator=(const ValueQueue&) = delete;

  // Waits while the value does not fit. Once the queue is sealed, never returns: the
  // value would not be written, and the process is on its way out.
  void Push(std::string value, utils::ReadAheadBudget::Share share = {});

  // What PopAll found, decided under the queue's lock: the end is never reported while a
  // value is queued.
  enum class Taken {
    kValues,    // `out` holds values
    kNone,      // nothing queued yet; more may come
    kFinished,  // nothing queued, and Wake said that nothing more comes
    kSealed,    // nothing queued, and the queue is sealed
  };

  // Waits until a batch is queued, values are queued while room is wanted, Wake or Seal was
  // called, or `timeout` passed, then moves every queued value and share into `out`
  // (replacing its contents) in queue order. Their bytes count until Done.
  Taken PopAll(std::chrono::milliseconds timeout, Batch* out);

  // The consumer is finished with the values PopAll gave it: their bytes no longer count.
  void Done();

  // A reader is about to wait for read-ahead room, which queued values may hold: the consumer
  // takes what is queued now rather than wait for a batch, or the next value if none is, and
  // goes on so while a reader waits.
  void RoomWanted();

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
  // Whether a reader waits in the line of the queue's budget.
  bool ReadersWait() const;
  // Keeps `share` among `shares`, joined to one of its budget; with mu_ held.
  static void Keep(utils::ReadAheadBudget::Share share,
                   std::vector<utils::ReadAheadBudget::Share>& shares);

  const size_t capacity_;
  const size_t capacity_bytes_;
  const size_t batch_;
  const std::shared_ptr<const utils::ReadAheadBudget> read_ahead_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  // Swapped with the consumer's batch, whose vector comes back empty with its room: a stream
  // of values costs no allocation under the lock (a deque of them cost one every few values).
  std::vector<Item> items_;
  // The shares of the queued values smaller than kOwnShareFrom, joined.
  std::vector<utils::ReadAheadBudget::Share> shares_;
  size_t bytes_ = 0;       // of items_' values
  size_t held_bytes_ = 0;  // of the values the consumer has taken and is not done with
  bool consumer_waiting_ = false;
  int producers_waiting_ = 0;
  // Room is wanted: a reader said so since the consumer last took values, or waited in the
  // budget's line when it did.
  bool room_wanted_ = false;
  // A reader said so since the consumer last took values.
  bool room_asked_ = false;
  bool woken_ = false;
  bool sealed_ = false;
};

}  // namespace backup::jsondata
