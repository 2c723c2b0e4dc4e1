/*
 * Keeps one process-wide sink function atomically; Log forwards each line to it and drops lines
 * while none is installed.
 */
#include "backup/plan/log.h"

#include <atomic>

namespace backup::plan {
namespace {

std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void SetLogSink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void Log(LogLevel level, std::string_view line) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(level, line);
}

}  // namespace backup::plan
