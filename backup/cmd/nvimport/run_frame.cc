#include "backup/cmd/nvimport/run_frame.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backup/cmd/nvimport/tls_config.h"
#include "backup/utils/early_end.h"
#include "backup/utils/flush_on_exit.h"
#include "backup/utils/logging/logging.h"
#include "backup/utils/run_files.h"
#include "backup/utils/thread.h"
#include "nvlog/nvlog.h"
#include "nvlog/writer.h"

namespace nvimport {
namespace {

using backup::utils::Error;

// The most threads a run may ask for: each loader or connection thread costs
// memory and descriptors, and far beyond this a run stalls or fails on them
// instead of going faster.
constexpr int64_t kMaxThreads = 1024;

// The frame of the running command, for an exception that escapes one of the
// run's threads: it ends the run like any other error.
std::atomic<const RunFrame*> g_running{nullptr};

[[noreturn]] void OnThreadEscape(const std::string& thread, const std::string& what) {
  g_running.load()->FormatError(backup::utils::NewError(what + " (in " + thread + ")"), true);
}

void OnEndRunEarly(const Error& cause) { g_running.load()->EndEarly(cause); }

}  // namespace

RunFrame::~RunFrame() = default;

void RunFrame::FormatError(const Error& err, bool log) const {
  const Deadline deadline = std::chrono::steady_clock::now() + kFlushBound;
  ClaimOutcome(err, deadline);
  backup::utils::FlushOnExit::FlushAll(deadline);
  End(err, log, deadline);
}

void RunFrame::ClaimOutcome(const Error& err, Deadline deadline) const {
  if (!watcher_ || watcher_->Disarm()) return;
  if (watcher_->OnItsThread()) End(err, true, deadline);
  // An interrupt or a reported failure came first; the watcher's thread ends
  // the process once the files are written out, well before this deadline.
  std::this_thread::sleep_until(deadline);
  End(EarlyCause(), true, deadline);
}

void RunFrame::EndEarly(const Error& cause) const {
  if (watcher_ && watcher_->Fail(cause)) return;
  // Nothing watches: the calling thread ends the run.
  const Deadline deadline = std::chrono::steady_clock::now() + kFlushBound;
  ClaimOutcome(cause, deadline);
  backup::utils::FlushOnExit::FlushAll(deadline);
  End(cause, true, deadline);
}

void RunFrame::OnEarlyEnd(const Error& cause) const {
  const auto now = std::chrono::steady_clock::now();
  const Deadline deadline = now + kFlushBound;
  {
    std::lock_guard lock(early_mu_);
    early_cause_ = cause;
  }
  if (cause == backup::utils::InterruptedError() && logging_.load()) {
    nvlog::BoundedLines bound(now + kNoticeBound);
    nvlog::Warnf("Interrupted: writing out what the run holds; a second signal ends it at once");
  }
  backup::utils::FlushOnExit::FlushAll(deadline);
  End(cause, true, deadline);
}

Error RunFrame::EarlyCause() const {
  std::lock_guard lock(early_mu_);
  return early_cause_;
}

void RunFrame::End(const Error& err, bool log, Deadline deadline) const {
  std::string line = fmt::sprintf(failure_line_, err.Message());
  // The failure line ends the log: a loader still reporting a document must not
  // follow it.
  nvlog::LogLast(log && logging_.load() ? std::string_view(line) : std::string_view(), deadline);
  // Straight to the descriptor (Prepare left nothing in stdio's buffer), with
  // the same bound: standard output may be a pipe that nobody reads.
  nvlog::WriteAllUntil(STDOUT_FILENO, line, deadline);
  ::_exit(1);
}

bool RunFrame::OpenInputs(const RunSettings& settings, backup::RestTlsConfig* tls_out) {
  backup::utils::ReadPaths inputs;
  if (settings.open_inputs) {
    auto opened = settings.open_inputs();
    if (!opened.ok()) FormatError(opened.error(), false);
    inputs = std::move(*opened);
  }
  auto tls = GetTLSConfig(settings.cert_file, settings.no_ssl_verify, &ca_file_);
  if (ca_file_.is_open()) {
    if (auto ca = backup::utils::FileIdentity::OfOpen(ca_file_.fd())) {
      inputs.opened.push_back({{"--cacert", settings.cert_file}, *ca});
    }
  }
  std::vector<backup::utils::NamedPath> outputs = settings.outputs;
  outputs.push_back({"--log-file", settings.log_file});
  // An output named over an input says more than what the CA file holds.
  if (Error e = backup::utils::CheckFilesApart([&inputs] { return inputs; }, outputs)) {
    FormatError(e, false);
  }
  if (!tls.ok()) FormatError(tls.error(), false);
  if (tls->has_value()) *tls_out = std::make_shared<backup::utils::TlsClientConfig>(**tls);
  // Before standard error is redirected: an output named /dev/stderr is the
  // standard error the run started with. From here on each output is
  // compared again as it is opened.
  auto started = backup::utils::RunFiles::Process().Start(std::move(inputs), std::move(outputs));
  if (!started.ok()) FormatError(started.error(), false);
  return *started;
}

backup::RestTlsConfig RunFrame::Prepare(const RunSettings& settings) {
  // The failure line goes to the descriptor itself, after whatever stdio holds.
  std::fflush(stdout);
  g_running.store(this);
  backup::utils::SetThreadEscapeHandler(OnThreadEscape);
  backup::utils::SetEarlyEndHandler(OnEndRunEarly);
  if (settings.threads < 1) {
    FormatError(backup::utils::MakeError<InvalidParameterError>(
                    "--threads must be at least 1, got " + std::to_string(settings.threads)),
                false);
  }
  if (settings.threads > kMaxThreads) {
    FormatError(backup::utils::MakeError<InvalidParameterError>(
                    "--threads must be at most " + std::to_string(kMaxThreads) + ", got " +
                    std::to_string(settings.threads)),
                false);
  }
  // Before any thread starts: they all leave the signals to the watcher. And
  // before the inputs: opening a FIFO waits for its writer, which a signal
  // ends like any other wait.
  watcher_ = std::make_unique<backup::utils::InterruptWatcher>(
      [this](const Error& cause) { OnEarlyEnd(cause); });
  // Before the log file is opened: it is the first file a run writes.
  backup::RestTlsConfig tls;
  const bool data_on_stdout = OpenInputs(settings, &tls);
  if (!settings.log_file.empty()) {
    // The level stays at info, where the logger starts, so --verbose changes nothing.
    auto file = backup::utils::logging::SetLogFile(settings.log_file);
    if (!file.ok()) FormatError(file.error(), false);
  } else {
    nvlog::SetLevel(settings.verbose ? nvlog::kInfo : nvlog::kWarn);
    // Standard output takes the run's data: a log line there would land inside it.
    if (data_on_stdout) {
      backup::utils::logging::SetStderrLogger();
    } else {
      backup::utils::logging::SetStdoutLogger();
    }
  }
  logging_.store(true);
  return tls;
}

void RunFrame::RunJob(const JobBuilder& build) {
  backup::utils::GuardThreadBody("plan", [&] {
    auto job = build();
    if (!job.ok()) FormatError(job.error(), true);
    if (Error err = (*job)->Execute()) FormatError(err, true);
  });
}

int RunFrame::Succeed(const std::string& line) {
  ClaimOutcome(Error(), std::chrono::steady_clock::now() + kFlushBound);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace nvimport
