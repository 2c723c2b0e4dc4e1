#include "backup/cmd/nvimport/run.h"

#include <fmt/printf.h>

#include "backup/cmd/nvimport/run_frame.h"
#include "backup/import_inputs.h"
#include "backup/import_jobs.h"
#include "backup/job_plan.h"

namespace nvimport {

int RunCsv(const CsvContext& ctx) {
  RunFrame frame("CSV import failed: %s\n");
  RunSettings settings = RunSettings::Of(ctx);
  settings.check_inputs = [&ctx] { return backup::CheckCsvImportDataset(ctx.dataset); };
  settings.inputs = [&ctx] { return backup::CsvImportInputs(ctx.dataset); };
  backup::RestTlsConfig tls = frame.Prepare(settings);
  frame.RunJob([&] {
    return backup::CsvToNorvelleTransferable(
        ctx.host, ctx.username, ctx.password, ctx.bucket, ctx.dataset, ctx.generate_key,
        static_cast<char32_t>(ctx.field_separator), ctx.limit_rows, ctx.skip_rows, ctx.threads,
        false, ctx.infer_types, ctx.omit_empty, tls, backup::ToolSwitches());
  });
  return frame.Succeed(
      fmt::sprintf("CSV `%s` imported to `%s` successfully\n", ctx.dataset, ctx.host));
}

int RunJson(const JsonContext& ctx) {
  RunFrame frame("Json import failed: %s\n");
  RunSettings settings = RunSettings::Of(ctx);
  settings.check_inputs = [&ctx] {
    return backup::CheckJsonImportDataset(ctx.format, ctx.dataset);
  };
  settings.inputs = [&ctx] { return backup::JsonImportInputs(ctx.format, ctx.dataset); };
  settings.outputs = {{"--errors-log", ctx.errors_log}};
  backup::RestTlsConfig tls = frame.Prepare(settings);
  frame.RunJob([&] {
    return backup::JsonToNorvelleTransferable(ctx.host, ctx.username, ctx.password, ctx.bucket,
                                              ctx.dataset, ctx.format, ctx.generate_key,
                                              ctx.errors_log, ctx.limit_docs, ctx.skip_docs,
                                              ctx.threads, false, tls, backup::ToolSwitches());
  });
  return frame.Succeed(
      fmt::sprintf("Json `%s` imported to `%s` successfully\n", ctx.dataset, ctx.host));
}

}  // namespace nvimport
