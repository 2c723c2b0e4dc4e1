#pragma once

#include <memory>
#include <string>
#include <utility>

#include "backup/plan/data_callbacks.h"

namespace backup::plan {

// DataCallbacksWrapper hands every operation on to a target, unchanged. A link
// that changes or consumes only some operations derives from it and overrides
// those; the rest keep flowing to the target. A receiver that keeps only some
// operations wraps DiscardCallbacks(), which takes the others and drops them.
//
// The target is set at construction or, for a filter, by set_target while no
// document flows; afterwards it is only read, so any thread may call the
// operations (as far as the target allows).
class DataCallbacksWrapper : public DataCallbacks {
 public:
  explicit DataCallbacksWrapper(std::shared_ptr<DataCallbacks> target)
      : target_(std::move(target)) {}

  const std::shared_ptr<DataCallbacks>& target() const { return target_; }

  utils::Error Close() override { return target_->Close(); }
  utils::Error Deletion(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                        std::string value) override {
    return target_->Deletion(seqno, revseqno, cas, flags, expiry, datatype, vbid, std::move(key),
                             std::move(value));
  }
  utils::Error Expiration(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                          uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                          std::string value) override {
    return target_->Expiration(seqno, revseqno, cas, flags, expiry, datatype, vbid, std::move(key),
                               std::move(value));
  }
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value,
                        utils::ReadAheadBudget::Share share) override {
    return target_->Mutation(seqno, revseqno, cas, flags, expiry, locktime, datatype, vbid,
                             std::move(key), std::move(value), std::move(share));
  }
  utils::Error PersistFailoverLog(uint16_t vbid, const value::FailoverLog& log) override {
    return target_->PersistFailoverLog(vbid, log);
  }
  utils::Error SnapshotMarker(uint64_t start, uint64_t end, uint16_t vbid) override {
    return target_->SnapshotMarker(start, end, vbid);
  }
  void WatchGiveUp(std::function<void()> gave_up) override {
    target_->WatchGiveUp(std::move(gave_up));
  }
  void RoomWanted() override { target_->RoomWanted(); }

 protected:
  void set_target(std::shared_ptr<DataCallbacks> target) { target_ = std::move(target); }

 private:
  std::shared_ptr<DataCallbacks> target_;
};

// Callbacks that accept every operation and keep nothing; Close succeeds too.
// One shared instance, safe for any thread.
std::shared_ptr<DataCallbacks> DiscardCallbacks();

}  // namespace backup::plan
