#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "backup/utils/error.h"

namespace nvkitcore {

// Levels this package writes at; an installed logger filters by level itself.
enum class LogLevel : int {
  kError = 0,
  kWarn = 1,
  kDebug = 3,
  kSched = 5,
};

// Logger receives the package's diagnostics. `caller_offset` counts the frames
// between the line's origin and Log (kept for loggers that report callers).
// Log may be called from any thread at once; a returned error is reported on
// standard error and otherwise ignored.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual backup::utils::Error Log(LogLevel level, int caller_offset, std::string_view message) = 0;
};

// The package's logging hook. It starts empty and the tools never fill it, so
// every line is dropped; a dropped line is not even formatted. Any thread may
// set or read it.
void SetLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> GetLogger();
bool LoggerInstalled();

// Hands one formatted line to the installed logger, if any.
void LogMessage(LogLevel level, int caller_offset, std::string_view message);

template <class... Args>
void LogExf(LogLevel level, int caller_offset, fmt::format_string<Args...> format, Args&&... args) {
  if (!LoggerInstalled()) return;
  LogMessage(level, caller_offset + 1, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void LogErrorf(fmt::format_string<Args...> format, Args&&... args) {
  LogExf(LogLevel::kError, 1, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogWarnf(fmt::format_string<Args...> format, Args&&... args) {
  LogExf(LogLevel::kWarn, 1, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogDebugf(fmt::format_string<Args...> format, Args&&... args) {
  LogExf(LogLevel::kDebug, 1, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogSchedf(fmt::format_string<Args...> format, Args&&... args) {
  LogExf(LogLevel::kSched, 1, format, std::forward<Args>(args)...);
}

// `indent` followed by `message` with `indent` after every line break, for
// nesting one debug text inside another.
std::string ReindentLog(std::string_view indent, std::string_view message);

}  // namespace nvkitcore
