/*
 * Holds one process-wide logger behind a mutex, with an atomic flag that lets callers skip
 * formatting when none is set.
 */
#include "nvkit/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace nvkit {
namespace {

std::atomic<bool> g_installed{false};
std::mutex g_mu;
std::shared_ptr<Logger> g_logger;

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The flag is stored under the same lock as the pointer, so concurrent SetLogger calls leave it
  // matching whichever pointer was stored last.
  g_installed.store(logger != nullptr, std::memory_order_release);
  g_logger = std::move(logger);
}

bool LoggerInstalled() { return g_installed.load(std::memory_order_acquire); }

void LogMessage(LogLevel level, std::string_view message) {
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The pointer is copied under the lock and used outside it. Log may run slowly without
    // blocking other threads, and the logger stays alive even if it is replaced meanwhile.
    logger = g_logger;
  }
  if (!logger) return;
  backup::utils::Error err = logger->Log(level, 1, message);
  if (err) {
    std::string line = fmt::format("Logger error occurred ({})\n", err.Message());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace nvkit
