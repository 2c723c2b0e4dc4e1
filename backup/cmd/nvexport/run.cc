#include "backup/cmd/nvexport/run.h"

#include <fmt/printf.h>

#include "backup/cmd/nvimport/run_frame.h"
#include "backup/job_plan.h"

namespace nvexport {

int RunJson(const JsonContext& ctx, const backup::SourceFactory& make_source) {
  nvimport::RunFrame frame("Json export failed: %s\n");
  nvimport::RunSettings settings = nvimport::RunSettings::Of(ctx);
  settings.outputs = {{"--output", ctx.output}};
  backup::RestTlsConfig tls = frame.Prepare(settings);
  frame.RunJob([&] {
    return backup::NorvelleToJsonTransferable(ctx.host, ctx.username, ctx.password, ctx.bucket,
                                              ctx.output, ctx.format, ctx.include_key, ctx.threads,
                                              tls, backup::ToolSwitches(), make_source);
  });
  return frame.Succeed(fmt::sprintf("Json exported to `%s` successfully\n", ctx.output));
}

}  // namespace nvexport
