#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace nvkitcore::memdlog {

// The log calls of the packet, connection and pipeline layers. They go through the
// package's logging hook; with none installed (the tools never install one) they cost a
// branch and format nothing.
enum class Level { kError = 0, kWarn = 1, kDebug = 3, kSched = 5 };

// Installed by the package's logging hook; null means "no logger".
using Sink = void (*)(Level level, const std::string& line);
void SetSink(Sink sink);
Sink GetSink();

template <class... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (Sink sink = GetSink()) sink(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kError, format, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kWarn, format, std::forward<Args>(args)...);
}
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kDebug, format, std::forward<Args>(args)...);
}
template <class... Args>
void Schedf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kSched, format, std::forward<Args>(args)...);
}

}  // namespace nvkitcore::memdlog
