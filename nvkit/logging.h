#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "nvkitcore/logging.h"

namespace nvkit {

using nvkitcore::Logger;
using nvkitcore::LogLevel;

// The client's own logging hook, separate from the KV client's. It starts empty
// and the tools never fill it, so every line is dropped unformatted. When an
// installed logger fails, "Logger error occurred (%s)\n" goes to standard error.
// Any thread may set it or log through it.
void SetLogger(std::shared_ptr<Logger> logger);
bool LoggerInstalled();
void LogMessage(LogLevel level, std::string_view message);

template <class... Args>
void LogDebugf(fmt::format_string<Args...> format, Args&&... args) {
  if (!LoggerInstalled()) return;
  LogMessage(LogLevel::kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void LogWarnf(fmt::format_string<Args...> format, Args&&... args) {
  if (!LoggerInstalled()) return;
  LogMessage(LogLevel::kWarn, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nvkit
