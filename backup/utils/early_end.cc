/*
 * Keeps one process-wide early-end handler in an atomic and calls it only when one is set.
 */
#include "backup/utils/early_end.h"

#include <atomic>

namespace backup::utils {
namespace {

std::atomic<EarlyEndHandler> g_early_end{nullptr};

}  // namespace

void SetEarlyEndHandler(EarlyEndHandler handler) { g_early_end.store(handler); }

void EndRunEarly(const Error& cause) {
  if (EarlyEndHandler handler = g_early_end.load()) handler(cause);
}

}  // namespace backup::utils
