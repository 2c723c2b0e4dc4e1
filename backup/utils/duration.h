#pragma once

#include <chrono>
#include <string>

namespace backup::utils {

// Duration text as log lines write it: "1h0m0s", "2m0s", "1m2.5s", "350ms",
// "1.5µs", "0s". Negative durations get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace backup::utils
