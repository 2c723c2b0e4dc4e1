#pragma once

#include <chrono>
#include <string_view>

#include "backup/utils/result.h"

namespace nvkit {

// Parses a duration text the way the query service and its clients write them:
// an optional sign and one or more decimal numbers, each with a unit of "ns",
// "us", "µs", "μs", "ms", "s", "m" or "h" ("1m15s", "1.5ms", "-2h"); "0" alone
// needs no unit. Errors: `time: invalid duration "<text>"`, `time: missing unit
// in duration "<text>"`, `time: unknown unit "<unit>" in duration "<text>"`;
// a value beyond the range of int64 nanoseconds is invalid.
backup::utils::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace nvkit
