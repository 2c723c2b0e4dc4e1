#include "nvlog/nvlog.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>

#include "backup/utils/timed_mutex.h"

namespace nvlog {
namespace {

constexpr std::string_view kFgRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::atomic<LogLevel> g_level{kInfo};

// The process-wide line writer: a destination and whether to stamp lines with
// the date and time. The lock makes each line one uninterrupted write; it is
// timed so that a thread on its way out never waits for it without a bound.
struct LineWriter {
  backup::utils::TimedMutex mu;
  std::shared_ptr<Writer> out = std::make_shared<FdWriter>(STDERR_FILENO);
  bool stamp = true;
};

LineWriter& Lines() {
  static LineWriter* writer = new LineWriter();  // used until the very end of the process
  return *writer;
}

std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline of the lines this thread logs, while a BoundedLines lives.
thread_local Deadline t_deadline;

void WriteLocked(LineWriter& lines, std::string_view text, const Deadline& deadline) {
  std::string line;
  line.reserve(text.size() + 24);
  if (lines.stamp) line += DatePrefix();
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (deadline) {
    lines.out->WriteUntil(line, *deadline);
  } else {
    lines.out->Write(line);
  }
}

// Takes the line writer's lock, for at most until `deadline` when there is one.
bool Lock(LineWriter& lines, const Deadline& deadline) {
  if (!deadline) {
    lines.mu.lock();
    return true;
  }
  return lines.mu.try_lock_until(*deadline);
}

}  // namespace

void SetLevel(LogLevel to) {
  LogLevel current = g_level.load();
  while (!g_level.compare_exchange_weak(current, to)) {
  }
}

LogLevel GetLevel() { return g_level.load(); }

void DisableTime() { Lines().stamp = false; }

void SetOutput(std::shared_ptr<Writer> w) { Lines().out = std::move(w); }

std::string_view LastPathComponent(std::string_view text) {
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) return text.substr(slash + 1);
  if (auto back = text.rfind('\\'); back != std::string_view::npos) return text.substr(back + 1);
  return text;
}

std::string CallInfo::Text() const {
  if (funcname.empty()) return "???";
  return std::string(LastPathComponent(funcname)) + "() at " +
         std::string(LastPathComponent(filename)) + ":" + std::to_string(line);
}

std::string QualifiedFunctionName(std::string_view pretty) {
  // clang spells an anonymous namespace "(anonymous namespace)", gcc "{anonymous}":
  // take gcc's, whose parenthesis-free form the parse below needs.
  static constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  std::string spelled(pretty);
  for (size_t at = spelled.find(kClangAnonymous); at != std::string::npos;
       at = spelled.find(kClangAnonymous, at)) {
    spelled.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  std::string_view name = spelled;
  // Drop the parameter list and what follows it, then the return type; angle
  // brackets of templates may hold blanks and parentheses of their own.
  int depth = 0;
  size_t end = name.size();
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  name = name.substr(0, end);
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(name.substr(start));
}

CallInfo CallInfoFrom(const std::source_location& loc) {
  CallInfo info;
  info.funcname = QualifiedFunctionName(loc.function_name());
  info.filename = loc.file_name();
  info.line = static_cast<int>(loc.line());
  return info;
}

namespace detail {

void Output(std::string_view text) {
  LineWriter& lines = Lines();
  if (!Lock(lines, t_deadline)) return;
  std::lock_guard lock(lines.mu, std::adopt_lock);
  WriteLocked(lines, text, t_deadline);
}

void OutputColoured(std::string_view tag, std::string_view message, const CallInfo& caller) {
  std::string line;
  line.reserve(message.size() + 64);
  line += kFgRed;
  line += tag;
  line += ": ";
  line += message;
  line += kReset;
  line += kDim;
  line += " -- ";
  line += caller.Text();
  line += kReset;
  Output(line);
}

}  // namespace detail

BoundedLines::BoundedLines(std::chrono::steady_clock::time_point deadline) : previous_(t_deadline) {
  t_deadline = deadline;
}

BoundedLines::~BoundedLines() { t_deadline = previous_; }

void LogLast(std::string_view text, std::chrono::steady_clock::time_point deadline) {
  LineWriter& lines = Lines();
  // Held by a line that its destination does not take: the process ends without
  // this one rather than wait for good.
  if (!lines.mu.try_lock_until(deadline)) return;
  // Never unlocked: the process ends after this line.
  if (!text.empty() && GetLevel() <= kInfo) WriteLocked(lines, text, deadline);
}

backup::utils::Error Error(const backup::utils::Error& err, std::source_location loc) {
  if (!err) return err;
  if (GetLevel() <= kError) detail::OutputColoured("ERRO", err.Message(), CallInfoFrom(loc));
  return err;
}

}  // namespace nvlog
