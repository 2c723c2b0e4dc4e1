/*
 * Supplies the real Clock, which reads the steady clock and leaves each wait to Signal::WaitUntil.
 */
#include "backup/utils/clock.h"

namespace backup::utils {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const Signal& signal, TimePoint deadline) const override {
    return signal.WaitUntil(deadline);
  }
};

}  // namespace

const std::shared_ptr<Clock>& Clock::Real() {
  // Built once, on first call, and shared by every caller.
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace backup::utils
