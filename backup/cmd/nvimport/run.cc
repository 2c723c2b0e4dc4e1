#include "backup/cmd/nvimport/run.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backup/cmd/nvimport/tls_config.h"
#include "backup/utils/logging/logging.h"
#include "nvlog/nvlog.h"

namespace nvimport {
namespace {

using backup::utils::Error;

constexpr const char* kCsvFailed = "CSV import failed: %s\n";
constexpr const char* kJsonFailed = "Json import failed: %s\n";

// Prints the failure line (logging it first when `log`), then ends the process
// with status 1 without running destructors under threads that may still work.
[[noreturn]] void FormatError(const char* line_format, const Error& err, bool log) {
  std::string line = fmt::sprintf(line_format, err.Message());
  if (log) nvlog::Log("%s", line);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

// The steps every import runs before it builds its job: refuse a thread count
// below one before anything is created, send the log to its destination, and
// build the REST client's TLS settings.
template <class Context>
void Prepare(const Context& ctx, const char* failed) {
  if (ctx.threads < 1) {
    FormatError(failed,
                backup::utils::MakeError<InvalidParameterError>(
                    "--threads must be at least 1, got " + std::to_string(ctx.threads)),
                false);
  }
  if (!ctx.log_file.empty()) {
    auto file = backup::utils::logging::SetLogFile(ctx.log_file);
    if (!file.ok()) FormatError(failed, file.error(), false);
  } else {
    nvlog::SetLevel(ctx.verbose ? nvlog::kInfo : nvlog::kWarn);
    backup::utils::logging::SetStdoutLogger();
  }
  auto tls = GetTLSConfig(ctx.cert_file, ctx.no_ssl_verify);
  if (!tls.ok()) FormatError(failed, tls.error(), true);
}

// Loading into a cluster needs the cluster sink, which this build does not
// have yet: say so instead of reporting a load that never happened.
Error TransferUnavailable() {
  static const Error err =
      backup::utils::NewError("loading documents into a cluster is not available in this build");
  return err;
}

}  // namespace

int RunCsv(const CsvContext& ctx) {
  Prepare(ctx, kCsvFailed);
  FormatError(kCsvFailed, TransferUnavailable(), true);
}

int RunJson(const JsonContext& ctx) {
  Prepare(ctx, kJsonFailed);
  FormatError(kJsonFailed, TransferUnavailable(), true);
}

}  // namespace nvimport
