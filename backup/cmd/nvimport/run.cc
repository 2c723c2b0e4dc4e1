/*
 * Runs the csv and json imports after parsing has filled their contexts. Each run makes a RunFrame
 * with its failure format and derives RunSettings from the context. It sets open_inputs to a
 * deferred opener that fills a local dataset pointer, and takes its TLS settings from Prepare.
 * RunJob then builds the transfer job, which takes the dataset by move, and the int returned by
 * Succeed becomes the run's exit status.
 */
#include "backup/cmd/nvimport/run.h"

#include <fmt/printf.h>

#include <memory>

#include "backup/cmd/nvimport/run_frame.h"
#include "backup/import_inputs.h"
#include "backup/import_jobs.h"
#include "backup/job_plan.h"

namespace nvimport {
namespace {

using Dataset = std::unique_ptr<backup::jsondata::Dataset>;

// Opens the dataset into `dataset` with `open`, and says what the run then
// reads.
template <class Open>
std::function<backup::utils::Result<backup::utils::ReadPaths>()> OpenInto(Dataset& dataset,
                                                                          Open open) {
  // dataset is captured by reference, so this function must be called while that unique_ptr is
  // alive and before RunJob moves it out. Otherwise the job receives an empty pointer.
  return [&dataset, open]() -> backup::utils::Result<backup::utils::ReadPaths> {
    auto opened = open();
    if (!opened.ok()) return opened.error();
    dataset = std::move(*opened);
    // After a successful open, returns the paths the run reads from the dataset. A failed open
    // returns its error and leaves dataset unchanged.
    return backup::ImportInputs(*dataset);
  };
}

}  // namespace

int RunCsv(const CsvContext& ctx) {
  RunFrame frame("CSV import failed: %s\n");
  RunSettings settings = RunSettings::Of(ctx);
  Dataset dataset;
  settings.open_inputs =
      OpenInto(dataset, [&ctx] { return backup::OpenCsvImportDataset(ctx.dataset); });
  backup::RestTlsConfig tls = frame.Prepare(settings);
  frame.RunJob([&] {
    // The field separator is stored by the flag as an int32 rune and is converted to char32_t
    // here.
    return backup::CsvToNorvelleTransferable(
        ctx.host, ctx.username, ctx.password, ctx.bucket, std::move(dataset), ctx.generate_key,
        static_cast<char32_t>(ctx.field_separator), ctx.limit_rows, ctx.skip_rows, ctx.threads,
        false, ctx.infer_types, ctx.omit_empty, tls, backup::ToolSwitches());
  });
  return frame.Succeed(
      fmt::sprintf("CSV `%s` imported to `%s` successfully\n", ctx.dataset, ctx.host));
}

int RunJson(const JsonContext& ctx) {
  RunFrame frame("Json import failed: %s\n");
  RunSettings settings = RunSettings::Of(ctx);
  Dataset dataset;
  settings.open_inputs =
      OpenInto(dataset, [&ctx] { return backup::OpenJsonImportDataset(ctx.format, ctx.dataset); });
  // Registers the --errors-log path as an output of the run, keyed by its flag name. csv registers
  // no outputs.
  settings.outputs = {{"--errors-log", ctx.errors_log}};
  backup::RestTlsConfig tls = frame.Prepare(settings);
  frame.RunJob([&] {
    return backup::JsonToNorvelleTransferable(ctx.host, ctx.username, ctx.password, ctx.bucket,
                                              std::move(dataset), ctx.format, ctx.generate_key,
                                              ctx.errors_log, ctx.limit_docs, ctx.skip_docs,
                                              ctx.threads, false, tls, backup::ToolSwitches());
  });
  return frame.Succeed(
      fmt::sprintf("Json `%s` imported to `%s` successfully\n", ctx.dataset, ctx.host));
}

}  // namespace nvimport
