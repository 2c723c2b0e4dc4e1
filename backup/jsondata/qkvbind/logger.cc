/*
 * Keeps the binding's logger in an atomic pointer that starts at a static Dummy; passing null to
 * the setter restores it.
 */
#include "backup/jsondata/qkvbind/logger.h"

#include <atomic>

namespace backup::jsondata::qkvbind {
namespace {

Dummy g_dummy;
std::atomic<Logger*> g_log{&g_dummy};

}  // namespace

Logger& Log() { return *g_log.load(std::memory_order_acquire); }

void SetLogForTesting(Logger* logger) {
  g_log.store(logger ? logger : &g_dummy, std::memory_order_release);
}

}  // namespace backup::jsondata::qkvbind
