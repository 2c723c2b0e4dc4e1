#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "backup/utils/result.h"
#include "nvlog/writer.h"

namespace backup::utils::logging {

// LogFileInterceptor is the log destination: it stamps each whole line with the
// local time and writes it to its descriptor in one call. It owns the
// descriptor when it opened it (the log file), not when it wraps standard
// output. A log file (`path` given) that refuses a line is said once, naming the
// file and the cause, on the standard error the process started with: the run
// goes on, and only its log is lost. Only the logger calls Write, under its line
// lock.
class LogFileInterceptor final : public nvlog::Writer {
 public:
  LogFileInterceptor(int fd, bool owned, std::string path = std::string())
      : fd_(fd), owned_(owned), path_(std::move(path)) {}
  ~LogFileInterceptor() override;
  LogFileInterceptor(const LogFileInterceptor&) = delete;
  LogFileInterceptor& operator=(const LogFileInterceptor&) = delete;

  int64_t Write(std::string_view line) override;
  int64_t WriteUntil(std::string_view line,
                     std::chrono::steady_clock::time_point deadline) override;
  Error Close();
  int fd() const { return fd_; }

 private:
  // The timestamp, a blank and `line`: one write.
  std::string Stamped(std::string_view line) const;
  // After a write that returned `written`, with errno as the write left it.
  int64_t Checked(int64_t written);

  int fd_;
  bool owned_;
  const std::string path_;  // empty for standard output or error
  bool said_lost_ = false;
};

// "2017-05-04T13:15:09.042+02:00": local time, milliseconds and UTC offset.
std::string Timestamp(std::chrono::system_clock::time_point when);

// Sends log lines and the process's standard error to standard output.
std::shared_ptr<LogFileInterceptor> SetStdoutLogger();

// Sends log lines to standard error, which stays where it is: the destination of
// a run that writes its data to standard output, where a log line would land
// inside the data.
std::shared_ptr<LogFileInterceptor> SetStderrLogger();

// Sends log lines and standard error to `path`, opened write-only for
// appending and created when missing with permissions 0660 less the umask; a
// path that is the process's own standard output or error is written through
// it; either is compared with the run's other files first
// (RunFiles::OpenOutput). On failure nothing changes. The standard error the process
// started with is kept, to say there when the log stops taking lines.
Result<std::shared_ptr<LogFileInterceptor>> SetLogFile(const std::string& path);

}  // namespace backup::utils::logging
