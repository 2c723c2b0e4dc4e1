#pragma once

#include <cstddef>
#include <memory>

#include "backup/utils/large_spares.h"
#include "backup/utils/read_ahead_budget.h"

namespace backup::utils {

// ReadAhead is what one transfer reads ahead into, as the job that runs the transfer makes it
// and hands it down to its parts (the readers that take shares, the writers that keep the
// items those shares pay for), the way a database hands its block cache through its options:
// the budget, and the large buffers kept for reuse within it. Null members bound nothing and
// keep nothing. A plain value: copies name the same budget and spares, which live as long as
// any part holds them, so every share goes back to a budget that is still there.
struct ReadAhead {
  std::shared_ptr<ReadAheadBudget> budget;
  std::shared_ptr<LargeSpares> spares;

  // A budget of `capacity` bytes and its spares.
  static ReadAhead WithCapacity(std::size_t capacity) {
    ReadAhead read_ahead;
    read_ahead.budget = std::make_shared<ReadAheadBudget>(capacity);
    read_ahead.spares = std::make_shared<LargeSpares>(read_ahead.budget);
    return read_ahead;
  }
};

}  // namespace backup::utils
