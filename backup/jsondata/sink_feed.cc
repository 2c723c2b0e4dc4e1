#include "backup/jsondata/sink_feed.h"

#include "backup/plan/errors.h"
#include "backup/utils/early_end.h"

namespace backup::jsondata {

SinkFeed::SinkFeed(plan::DataCallbacks& callbacks, int loaders, std::function<void()> stop_reading)
    : callbacks_(callbacks), loaders_(loaders), stop_reading_(std::move(stop_reading)) {
  callbacks_.WatchGiveUp([this] { GiveUp(plan::SinkClosedError()); });
}

SinkFeed::~SinkFeed() { callbacks_.WatchGiveUp({}); }

void SinkFeed::GiveUp(const utils::Error& refusal) {
  {
    std::lock_guard lock(mu_);
    if (!refusal_) refusal_ = refusal;
  }
  gave_up_.store(true, std::memory_order_release);
  std::call_once(stopped_, [this] {
    if (stop_reading_) stop_reading_();
  });
}

utils::Error SinkFeed::HandOn(uint16_t vbid, std::string key, std::string value,
                              utils::ReadAheadBudget::Share share) {
  if (GaveUp()) return {};
  utils::Error refused =
      plan::HandOnDocument(callbacks_, vbid, std::move(key), std::move(value), std::move(share));
  if (!refused || !refused.Is(plan::SinkClosedError())) return refused;
  GiveUp(refused);
  return {};
}

void SinkFeed::LoaderEnded() {
  // The last loader learns of a give-up by any other: each one's end follows its own
  // documents.
  if (loaders_.fetch_sub(1, std::memory_order_acq_rel) == 1 && GaveUp()) CloseAfterGiveUp();
}

void SinkFeed::CloseAfterGiveUp() {
  // No loader hands anything on any more: the sink drains and closes now, whatever the
  // reading thread does.
  callbacks_.WatchGiveUp({});
  utils::Error closed = callbacks_.Close();
  {
    std::lock_guard lock(mu_);
    if (!closed) closed = refusal_;
    closed_ = closed;
    closed_set_ = true;
  }
  // A reading thread still inside the reader may wait for input for ever; one outside
  // reads no more and comes back with this result.
  if (reading_.exchange(Reading::kClosed) == Reading::kInside) utils::EndRunEarly(closed);
}

bool SinkFeed::BeginRead() {
  if (GaveUp()) return false;
  Reading idle = Reading::kIdle;
  return reading_.compare_exchange_strong(idle, Reading::kInside);
}

void SinkFeed::EndRead() {
  Reading inside = Reading::kInside;
  reading_.compare_exchange_strong(inside, Reading::kIdle);
}

utils::Error SinkFeed::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_set_) return closed_;
  }
  // What fails while the sink drains is its close error, not a give-up.
  callbacks_.WatchGiveUp({});
  utils::Error closed = callbacks_.Close();
  if (closed || !GaveUp()) return closed;
  std::lock_guard lock(mu_);
  return refusal_;
}

}  // namespace backup::jsondata
