/*
 * Keeps the one process-wide log sink in an atomic pointer, so threads may set and read it without
 * a lock.
 */
#include "nvkitcore/memd_log.h"

#include <atomic>

namespace nvkitcore::memdlog {
namespace {
// Starts null, so no log line is formatted until SetSink installs a sink.
std::atomic<Sink> g_sink{nullptr};
}  // namespace

void SetSink(Sink sink) { g_sink.store(sink, std::memory_order_release); }
Sink GetSink() { return g_sink.load(std::memory_order_acquire); }

}  // namespace nvkitcore::memdlog
