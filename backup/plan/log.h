#pragma once

#include <string_view>

namespace backup::plan {

enum class LogLevel { kInfo, kError };

// Where the plan's "(Plan) " lines go. The program's logger installs itself here;
// until one does, lines are dropped. Install before any plan runs; the sink is
// called from the thread that runs a plan.
using LogSink = void (*)(LogLevel level, std::string_view line);
void SetLogSink(LogSink sink);

// Writes one line through the installed sink.
void Log(LogLevel level, std::string_view line);

}  // namespace backup::plan
