#include "nvkitcore/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "nvkitcore/memd_log.h"

namespace nvkitcore {
namespace {

// The flag keeps the common case (no logger) to one relaxed load; the pointer
// itself is read under the mutex only when a logger is there.
std::atomic<bool> g_installed{false};
std::mutex g_mu;
std::shared_ptr<Logger> g_logger;

// The packet, connection and pipeline layers log through memdlog; their lines
// reach the same hook.
void ForwardMemdLog(memdlog::Level level, const std::string& line) {
  LogMessage(static_cast<LogLevel>(static_cast<int>(level)), 1, line);
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_installed.store(logger != nullptr, std::memory_order_release);
  memdlog::SetSink(logger ? &ForwardMemdLog : nullptr);
  g_logger = std::move(logger);
}

std::shared_ptr<Logger> GetLogger() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_logger;
}

bool LoggerInstalled() { return g_installed.load(std::memory_order_acquire); }

void LogMessage(LogLevel level, int caller_offset, std::string_view message) {
  std::shared_ptr<Logger> logger = GetLogger();
  if (!logger) return;
  backup::utils::Error err = logger->Log(level, caller_offset + 1, message);
  if (err) {
    std::string line = fmt::format("Logger error occurred ({})\n", err.Message());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

std::string ReindentLog(std::string_view indent, std::string_view message) {
  std::string out(indent);
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
  return out;
}

}  // namespace nvkitcore
