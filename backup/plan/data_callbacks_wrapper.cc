/*
 * Supplies the shared receiver that accepts every operation and drops it. A wrapper chain whose
 * links keep only some operations uses it as its end, so the rest have somewhere to go.
 */
#include "backup/plan/data_callbacks_wrapper.h"

namespace backup::plan {
namespace {

class Discard final : public DataCallbacks {
 public:
  utils::Error Close() override { return {}; }
  utils::Error Deletion(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t, uint16_t,
                        std::string, std::string) override {
    return {};
  }
  utils::Error Expiration(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t, uint16_t,
                          std::string, std::string) override {
    return {};
  }
  // The unnamed share is destroyed as the call returns, so a discarded mutation holds none of its
  // read-ahead budget.
  utils::Error Mutation(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint8_t,
                        uint16_t, std::string, std::string,
                        utils::ReadAheadBudget::Share) override {
    return {};
  }
  utils::Error PersistFailoverLog(uint16_t, const value::FailoverLog&) override { return {}; }
  utils::Error SnapshotMarker(uint64_t, uint64_t, uint16_t) override { return {}; }
};

}  // namespace

std::shared_ptr<DataCallbacks> DiscardCallbacks() {
  // A function-local static is created once, on first call, so every caller gets the same pointer.
  static const auto discard = std::make_shared<Discard>();
  return discard;
}

}  // namespace backup::plan
