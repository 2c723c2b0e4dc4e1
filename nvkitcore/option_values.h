#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nvkitcore {

// Conversions of connection-string option values. Each returns nothing when
// the text is not of its form.

// A signed 64-bit decimal integer with an optional "+" or "-".
std::optional<std::int64_t> ParseOptionInt(std::string_view text);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::optional<bool> ParseOptionBool(std::string_view text);
// A decimal number with optional sign, fraction and exponent, or inf /
// infinity (optionally signed) or nan, in any letter case. A value beyond the
// range of a double does not convert.
std::optional<double> ParseOptionFloat(std::string_view text);
// Whole milliseconds as a duration, saturating at the limits instead of
// wrapping.
std::chrono::nanoseconds MillisToDuration(std::int64_t millis);

}  // namespace nvkitcore
