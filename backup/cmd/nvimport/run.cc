#include "backup/cmd/nvimport/run.h"

#include <fmt/printf.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backup/cmd/nvimport/tls_config.h"
#include "backup/import_jobs.h"
#include "backup/utils/logging/logging.h"
#include "backup/utils/thread.h"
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

// The failure line of the running command, for an exception that escapes one
// of the run's threads: it ends the run like any other error.
const char* g_failed_line = kJsonFailed;

[[noreturn]] void OnThreadEscape(const std::string& thread, const std::string& what) {
  FormatError(g_failed_line, backup::utils::NewError(what + " (in " + thread + ")"), true);
}

// The steps every import runs before it builds its job: refuse a thread count
// below one before anything is created, send the log to its destination, and
// build the REST client's TLS settings (nullptr for the system's roots).
template <class Context>
backup::RestTlsConfig Prepare(const Context& ctx, const char* failed) {
  g_failed_line = failed;
  backup::utils::SetThreadEscapeHandler(OnThreadEscape);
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
  if (!tls->has_value()) return nullptr;
  return std::make_shared<backup::utils::TlsClientConfig>(**tls);
}

// The switches of every import: no cluster configuration and no secondary
// indexes, a missing bucket may be created, everything else on, no filters.
backup::value::BackupConfig ImportConfig() {
  backup::value::BackupConfig config;
  config.DisableClusterConfig = true;
  config.DisableGSIIndexes = true;
  config.AllowBucketCreation = true;
  return config;
}

// Builds and runs the job, then prints the success line with the dataset and
// the cluster address.
template <class Build>
int RunJob(const Build& build, const char* failed, const char* succeeded,
           const std::string& dataset, const std::string& host) {
  // The plan runs on this thread: it gets the same guard as every other.
  backup::utils::GuardThreadBody("plan", [&] {
    auto job = build();
    if (!job.ok()) FormatError(failed, job.error(), true);
    if (Error err = (*job)->Execute()) FormatError(failed, err, true);
  });
  std::string line = fmt::sprintf(succeeded, dataset, host);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int RunCsv(const CsvContext& ctx) {
  auto tls = Prepare(ctx, kCsvFailed);
  auto build = [&] {
    return backup::CsvToNorvelleTransferable(
        ctx.host, ctx.username, ctx.password, ctx.bucket, ctx.dataset, ctx.generate_key,
        ctx.cert_file, static_cast<char32_t>(ctx.field_separator), ctx.limit_rows, ctx.skip_rows,
        ctx.threads, false, ctx.infer_types, ctx.omit_empty, tls, ImportConfig());
  };
  return RunJob(build, kCsvFailed, "CSV `%s` imported to `%s` successfully\n", ctx.dataset,
                ctx.host);
}

int RunJson(const JsonContext& ctx) {
  auto tls = Prepare(ctx, kJsonFailed);
  auto build = [&] {
    return backup::JsonToNorvelleTransferable(
        ctx.host, ctx.username, ctx.password, ctx.bucket, ctx.dataset, ctx.format, ctx.generate_key,
        ctx.errors_log, ctx.cert_file, ctx.limit_docs, ctx.skip_docs, ctx.threads, false, tls,
        ImportConfig());
  };
  return RunJob(build, kJsonFailed, "Json `%s` imported to `%s` successfully\n", ctx.dataset,
                ctx.host);
}

}  // namespace nvimport
