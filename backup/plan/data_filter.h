#pragma once

#include <memory>
#include <utility>

#include "backup/plan/data_callbacks_wrapper.h"

namespace backup::plan {

// DataFilter is a link of the chain the data step puts in front of the sink's
// callbacks: it forwards every operation to the next link, and a filter
// overrides the operations it changes or drops. SetNext is called only while no
// document flows; the operations may then be called concurrently, so a filter
// keeps no other mutable state.
class DataFilter : public DataCallbacksWrapper {
 public:
  DataFilter() : DataCallbacksWrapper(nullptr) {}

  void SetNext(std::shared_ptr<DataCallbacks> next) { set_target(std::move(next)); }
  const std::shared_ptr<DataCallbacks>& Next() const { return target(); }
};

}  // namespace backup::plan
