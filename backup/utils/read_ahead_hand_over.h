#pragma once

#include "backup/utils/read_ahead_budget.h"

namespace backup::utils {

// ReadAheadHandOver carries a read-ahead share from the thread that hands an item on to
// whoever keeps the item's bytes. While it lives, the share it was given is the one its
// thread hands on: the first holder downstream that keeps the item beyond the call (a
// file writer's queue, until the item is written) takes it with Take, on the same thread
// and within the hand-over. When the hand-over ends, a share nobody took (the item was
// skipped, or carried nothing worth keeping) goes back to its budget. Either way it goes
// back exactly once.
//
// A hand-over belongs to the thread that made it and must end on it; one made while
// another lives on the same thread sets the outer one aside until it ends.
class ReadAheadHandOver {
 public:
  explicit ReadAheadHandOver(ReadAheadBudget::Share share);
  ~ReadAheadHandOver();
  ReadAheadHandOver(const ReadAheadHandOver&) = delete;
  ReadAheadHandOver& operator=(const ReadAheadHandOver&) = delete;

  // The share this thread hands on now, leaving the hand-over empty; an empty share when
  // there is none (or it was taken already).
  static ReadAheadBudget::Share Take();

 private:
  ReadAheadBudget::Share share_;
  ReadAheadHandOver* outer_;
};

}  // namespace backup::utils
