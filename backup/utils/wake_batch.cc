#include "backup/utils/wake_batch.h"

#include "backup/utils/signal.h"

namespace backup::utils {
namespace {

thread_local WakeBatch* current_batch = nullptr;

}  // namespace

WakeBatch::WakeBatch() : outer_(current_batch) { current_batch = this; }

WakeBatch::~WakeBatch() {
  Flush();
  current_batch = outer_;
}

WakeBatch* WakeBatch::Current() { return current_batch; }

void WakeBatch::Flush() {
  for (const Signal* signal : held_) signal->WakeSleepers();
  held_.clear();
}

}  // namespace backup::utils
