/*
 * Builds the two import jobs, JSON and CSV, into a cluster bucket. Each one first makes the
 * read-ahead budget from the limits. It builds its source from the dataset with a raw pointer to
 * that budget, then passes ownership of both to ImportJob. ImportJob builds the cluster sink
 * settings and the plan and puts them into a Transferable together with the budget. A source error
 * returns before any REST client or sink is made.
 */
#include "backup/import_jobs.h"

#include "backup/csvdata/csv_source.h"
#include "backup/job_plan.h"
#include "backup/jsondata/json_source.h"
#include "backup/norvelle/norvelle_sink.h"
#include "backup/norvelle/rest_client.h"

namespace backup {
namespace {

// The budget of an import job.
std::unique_ptr<utils::ReadAheadBudget> ImportBudget(const jsondata::ImportBudgetLimits& limits) {
  // Both limits, bytes and documents, go to the budget as given.
  return std::make_unique<utils::ReadAheadBudget>(limits.bytes, limits.documents);
}

// Everything of an import job but its source and budget: the REST client, the
// cluster sink, the compression filter, the one mapping and the plan.
utils::Result<std::unique_ptr<Transferable>> ImportJob(
    std::string name, std::shared_ptr<plan::Source> source,
    std::unique_ptr<utils::ReadAheadBudget> budget, const std::string& host,
    const std::string& username, const std::string& password, const std::string& bucket,
    int64_t threads, bool disable_conf_res_restrict, RestTlsConfig tls_config,
    const value::BackupConfig& config, const norvelle::WritePoolSettings& pool) {
  norvelle::NorvelleSinkSettings sink;
  sink.tls_skip_verify = tls_config && tls_config->insecure_skip_verify;
  // The roots are read and tls_skip_verify is set before tls_config is moved into the REST client,
  // because after the move it can no longer be read.
  auto roots = norvelle::TrustedRoots::Of(tls_config.get());
  if (!roots.ok()) return roots.error();
  sink.roots = std::move(*roots);
  sink.rest =
      std::make_shared<norvelle::RestClient>(host, username, password, std::move(tls_config));
  sink.host = host;
  sink.username = username;
  sink.password = password;
  sink.threads = threads;
  sink.disable_conf_res_restrict = disable_conf_res_restrict;
  // Every import sets these two to true, whatever the caller passes.
  sink.skip_conflict_resolution = true;
  sink.use_set_del = true;
  sink.pool = pool;

  // The plan gets an empty UUID. Unlike the export, no bucket list is read here, so a missing
  // bucket is not caught at this step.
  auto pln = BucketPlan(config, bucket, "");
  if (!pln.ok()) return pln.error();
  // The budget goes to the job with the source that holds a raw pointer into it.
  return std::make_unique<Transferable>(std::move(name), std::move(source),
                                        std::make_shared<norvelle::NorvelleSink>(std::move(sink)),
                                        std::move(*pln), std::move(budget));
}

}  // namespace

utils::Result<std::unique_ptr<Transferable>> JsonToNorvelleTransferable(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, std::unique_ptr<jsondata::Dataset> dataset,
    const std::string& format, const std::string& generate_key, const std::string& errors_path,
    uint64_t limit_docs, uint64_t skip_docs, int64_t threads, bool disable_conf_res_restrict,
    RestTlsConfig tls_config, const value::BackupConfig& config,
    const norvelle::WritePoolSettings& pool, const jsondata::ImportBudgetLimits& limits) {
  // The budget is made before the source because the source takes budget.get().
  auto budget = ImportBudget(limits);
  auto source =
      jsondata::CreateJsonSource(std::move(dataset), format, generate_key, bucket, errors_path,
                                 limit_docs, skip_docs, static_cast<int>(threads), budget.get());
  if (!source.ok()) return source.error();
  return ImportJob("Loading json", std::move(*source), std::move(budget), host, username, password,
                   bucket, threads, disable_conf_res_restrict, std::move(tls_config), config, pool);
}

utils::Result<std::unique_ptr<Transferable>> CsvToNorvelleTransferable(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, std::unique_ptr<jsondata::Dataset> dataset,
    const std::string& generate_key, char32_t field_separator, uint64_t limit_rows,
    uint64_t skip_rows, int64_t threads, bool disable_conf_res_restrict, bool infer_types,
    bool omit_empty, RestTlsConfig tls_config, const value::BackupConfig& config,
    const norvelle::WritePoolSettings& pool, const jsondata::ImportBudgetLimits& limits) {
  auto budget = ImportBudget(limits);
  csvdata::CsvOptions options;
  options.field_separator = field_separator;
  options.limit_rows = limit_rows;
  options.skip_rows = skip_rows;
  options.infer_types = infer_types;
  options.omit_empty = omit_empty;
  options.threads = static_cast<int>(threads);
  // The CSV source reaches the budget through its options rather than through an argument.
  options.budget = budget.get();
  auto source = csvdata::CreateCsvSource(std::move(dataset), generate_key, bucket, options);
  if (!source.ok()) return source.error();
  // Apart from the name "Loading csv", the rest of the job is built exactly as for JSON.
  return ImportJob("Loading csv", std::move(*source), std::move(budget), host, username, password,
                   bucket, threads, disable_conf_res_restrict, std::move(tls_config), config, pool);
}

}  // namespace backup
