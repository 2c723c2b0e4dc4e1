#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "backup/utils/error.h"
#include "nvlog/writer.h"

// nvlog is the one levelled logger of the tools' own code. The level and the
// line writer are process-wide. Any thread may log at any time; SetOutput and
// DisableTime are for single-threaded start-up only.
//
// Messages use printf-style formats ("%s", "%d", ...) expanded type-safely by
// fmt::sprintf. Warning and error lines name the code that logged them.
namespace nvlog {

using LogLevel = int32_t;
inline constexpr LogLevel kInfo = 0;
inline constexpr LogLevel kWarn = 1;
inline constexpr LogLevel kError = 2;

void SetLevel(LogLevel to);
LogLevel GetLevel();

// Stops the line writer from adding its own date and time prefix.
void DisableTime();
// Replaces the line writer's destination; the prefix flags carry over.
void SetOutput(std::shared_ptr<Writer> w);

// Where a warning or error was logged.
struct CallInfo {
  std::string funcname;
  std::string filename;
  int line = 0;
  // "%s() at %s:%d" with the last path components, or "???" without a function.
  std::string Text() const;
};

// The last path component: after the last "/", else after the last "\", else all.
std::string_view LastPathComponent(std::string_view text);

// "void ns::Type::Method(int) const" -> "ns::Type::Method".
std::string QualifiedFunctionName(std::string_view pretty);

// The caller as the compiler reports it, cut to the qualified function name.
CallInfo CallInfoFrom(const std::source_location& loc);

namespace detail {

// Writes one whole line through the line writer (adding the prefix and the
// closing line feed).
void Output(std::string_view text);
// Builds and writes a coloured "WARN"/"ERRO" line.
void OutputColoured(std::string_view tag, std::string_view message, const CallInfo& caller);

// A format string that remembers where it was written.
struct Located {
  template <class S>
  Located(const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : format(f), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

template <class T>
void PrintValue(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, backup::utils::Error>) {
    out += v ? v.Message() : "<nil>";
  } else {
    std::ostringstream os;
    os << v;
    out += os.str();
  }
}

template <class T>
constexpr bool IsText() {
  return std::is_convertible_v<const T&, std::string_view>;
}

}  // namespace detail

// Information line: the expanded format alone.
template <class... Args>
void Log(std::string_view format, const Args&... args) {
  if (GetLevel() > kInfo) return;
  if constexpr (sizeof...(Args) == 0) {
    detail::Output(format);
  } else {
    detail::Output(fmt::sprintf(format, args...));
  }
}

// Ends the log of a process about to end, with `text` as its last information line
// (none when empty): the line writer stays locked after it, so whatever another thread
// logs meanwhile waits for good instead of following the process's result. Nothing may
// be logged on this thread afterwards. It waits for the line writer and for the
// destination no later than `deadline` (another thread's line may be stuck in a pipe
// that nobody reads): a line not written by then is dropped.
void LogLast(std::string_view text, std::chrono::steady_clock::time_point deadline);

// While a BoundedLines lives, the lines its thread logs wait for the line writer and
// for their destination no later than `deadline`; a line that would wait longer is
// dropped. For a thread on the way out of the process, whose log may be a pipe that
// nobody reads. Scopes nest; the inner one's deadline holds while it lives. One thread.
class BoundedLines {
 public:
  explicit BoundedLines(std::chrono::steady_clock::time_point deadline);
  ~BoundedLines();
  BoundedLines(const BoundedLines&) = delete;
  BoundedLines& operator=(const BoundedLines&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Warning line from a printf-style format.
template <class... Args>
void Warnf(detail::Located format, const Args&... args) {
  if (GetLevel() > kWarn) return;
  std::string message =
      sizeof...(Args) == 0 ? std::string(format.format) : fmt::sprintf(format.format, args...);
  detail::OutputColoured("WARN", message, CallInfoFrom(format.loc));
}

// Warning line from values joined in the print style: a blank between two
// neighbours only when neither is text.
template <class... Args>
struct Warn {
  Warn(const Args&... args, std::source_location loc = std::source_location::current()) {
    if (GetLevel() > kWarn) return;
    std::string message;
    bool previous_text = true;
    bool first = true;
    auto add = [&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      bool text = detail::IsText<T>();
      if (!first && !text && !previous_text) message += ' ';
      detail::PrintValue(message, v);
      previous_text = text;
      first = false;
    };
    (add(args), ...);
    detail::OutputColoured("WARN", message, CallInfoFrom(loc));
  }
};
template <class... Args>
Warn(const Args&...) -> Warn<Args...>;

// Error line with the error's text; returns `err` unchanged so a caller can log
// and hand on an error in one step. No error logs nothing.
backup::utils::Error Error(const backup::utils::Error& err,
                           std::source_location loc = std::source_location::current());

}  // namespace nvlog
