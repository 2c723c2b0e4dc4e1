#include "backup/cmd/nvexport/run.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backup/cmd/nvexport/transfer_settings.h"
#include "backup/cmd/nvimport/tls_config.h"
#include "backup/utils/logging/logging.h"
#include "backup/utils/thread.h"
#include "nvlog/nvlog.h"

namespace nvexport {
namespace {

using backup::utils::Error;

constexpr const char* kJsonFailed = "Json export failed: %s\n";

// Prints the failure line (logging it first when `log`), then ends the process
// with status 1 without running destructors under threads that may still work.
[[noreturn]] void FormatJsonError(const Error& err, bool log) {
  std::string line = fmt::sprintf(kJsonFailed, err.Message());
  if (log) nvlog::Log("%s", line);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

// An exception that escapes one of the run's threads ends the run like any
// other error.
[[noreturn]] void OnThreadEscape(const std::string& thread, const std::string& what) {
  FormatJsonError(backup::utils::NewError(what + " (in " + thread + ")"), true);
}

}  // namespace

int RunJson(const JsonContext& ctx, const SourceFactory& make_source) {
  backup::utils::SetThreadEscapeHandler(OnThreadEscape);
  // The change-stream client needs at least one connection set; refuse a
  // smaller count before anything is created or contacted.
  if (ctx.threads < 1) {
    FormatJsonError(backup::utils::MakeError<nvimport::InvalidParameterError>(
                        "--threads must be at least 1, got " + std::to_string(ctx.threads)),
                    false);
  }
  if (!ctx.log_file.empty()) {
    // The level stays at info, where the logger starts, so --verbose changes nothing.
    auto file = backup::utils::logging::SetLogFile(ctx.log_file);
    if (!file.ok()) FormatJsonError(file.error(), false);
  } else {
    nvlog::SetLevel(ctx.verbose ? nvlog::kInfo : nvlog::kWarn);
    backup::utils::logging::SetStdoutLogger();
  }
  auto tls = nvimport::GetTLSConfig(ctx.cert_file, ctx.no_ssl_verify);
  if (!tls.ok()) FormatJsonError(tls.error(), true);
  std::shared_ptr<const backup::utils::TlsClientConfig> rest_tls;
  if (tls->has_value()) rest_tls = std::make_shared<backup::utils::TlsClientConfig>(**tls);

  // The plan runs on this thread: it gets the same guard as every other.
  backup::utils::GuardThreadBody("plan", [&] {
    auto job = NorvelleToJsonTransferable(
        ctx.host, ctx.username, ctx.password, ctx.bucket, ctx.output, ctx.format, ctx.include_key,
        ctx.cert_file, ctx.threads, std::move(rest_tls), ExportBackupConfig(), make_source);
    if (!job.ok()) FormatJsonError(job.error(), true);
    if (Error e = (*job)->Execute()) FormatJsonError(e, true);
  });

  std::string line = fmt::sprintf("Json exported to `%s` successfully\n", ctx.output);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace nvexport
