#include "backup/utils/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "backup/platform/redirect_stderr.h"
#include "backup/utils/run_files.h"
#include "nvlog/nvlog.h"

namespace backup::utils::logging {
namespace {

// A duplicate of standard error as the process started with it, made before the log
// takes its place: where a log that cannot be written is said to be lost. Negative
// when there was none.
int OriginalStderr() {
  static const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  return fd;
}

// How long saying that the log is lost may take: standard error may be a pipe that
// nobody reads, and the run must go on.
constexpr std::chrono::seconds kLostNoticeBound{1};

std::shared_ptr<LogFileInterceptor> Install(std::shared_ptr<LogFileInterceptor> interceptor) {
  OriginalStderr();
  nvlog::DisableTime();
  nvlog::SetOutput(interceptor);
  platform::RedirectStderr(interceptor->fd());
  return interceptor;
}

}  // namespace

LogFileInterceptor::~LogFileInterceptor() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::string LogFileInterceptor::Stamped(std::string_view line) const {
  std::string buf = Timestamp(std::chrono::system_clock::now());
  buf += ' ';
  buf += line;
  // The tool's own console messages go through stdio; flushing first keeps
  // them and the log lines in the order they were written.
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  return buf;
}

int64_t LogFileInterceptor::Write(std::string_view line) {
  if (fd_ < 0) return 0;
  return Checked(nvlog::WriteAll(fd_, Stamped(line)));
}

int64_t LogFileInterceptor::WriteUntil(std::string_view line,
                                       std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return 0;
  return Checked(nvlog::WriteAllUntil(fd_, Stamped(line), deadline));
}

int64_t LogFileInterceptor::Checked(int64_t written) {
  // A line that ran out of time on the way out was not refused by the file.
  if (written >= 0 || errno == ETIMEDOUT || path_.empty() || said_lost_) return written;
  said_lost_ = true;
  std::string reason = std::strerror(errno);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  const std::string notice = "Unable to write to log file " + path_ + ": " + reason +
                             "; the run goes on without its log\n";
  if (OriginalStderr() >= 0) {
    nvlog::WriteAllUntil(OriginalStderr(), notice,
                         std::chrono::steady_clock::now() + kLostNoticeBound);
  }
  return written;
}

Error LogFileInterceptor::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (owned_ && ::close(fd) != 0) return NewError(std::string("close: ") + std::strerror(errno));
  return Error();
}

std::string Timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, sign,
                static_cast<int>(offset / 3600 % 100), static_cast<int>(offset % 3600 / 60));
  return buf;
}

std::shared_ptr<LogFileInterceptor> SetStdoutLogger() {
  // Standard error now shares standard output: line-buffer stdio's side of it
  // so the tool's messages, log lines and error output keep their order.
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Install(std::make_shared<LogFileInterceptor>(STDOUT_FILENO, false));
}

std::shared_ptr<LogFileInterceptor> SetStderrLogger() {
  return Install(std::make_shared<LogFileInterceptor>(STDERR_FILENO, false));
}

Result<std::shared_ptr<LogFileInterceptor>> SetLogFile(const std::string& path) {
  // Appended to; made with 0660 less the umask when missing, and an existing
  // log keeps its permissions.
  auto output =
      RunFiles::Process().OpenOutput(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (!output.ok()) return output.error();
  // A log that is standard output itself is written to it, in order with the
  // tool's messages there.
  if (output->shares_stdout)
    return Install(std::make_shared<LogFileInterceptor>(STDOUT_FILENO, false, path));
  return Install(std::make_shared<LogFileInterceptor>(output->file.Release(), true, path));
}

}  // namespace backup::utils::logging
