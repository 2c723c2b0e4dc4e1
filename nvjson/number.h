#pragma once

#include <string>
#include <string_view>

namespace nvjson {

// Number text as the platform writes it. Stateless; safe from any thread.

// The shortest text that reads back as `v`, laid out like the platform's float
// formatting with the shortest precision: 'e' (1.25e+00), 'E' (1.25E+00), 'f' (no
// exponent: 1e21 is a 1 followed by 21 zeros) or 'g'/'G' (exponent form when the
// exponent is below -4 or at least 6). NaN is "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double v, char fmt);
void AppendFloat(std::string* out, double v, char fmt);

// The encoder's layout: plain decimal, or exponent form (without a leading zero in a
// negative exponent: 1e-7) when |v| is below 1e-6 or at least 1e21. False for NaN and
// infinities, which JSON cannot hold (nothing is appended then).
bool AppendJsonNumber(std::string* out, double v);

// Reads a JSON number literal (already known to be valid) as the platform reader
// does: correctly rounded, a literal too small for a double reads as zero. False
// when the magnitude is beyond the double range (1e400).
bool ParseJsonNumber(std::string_view literal, double* out);

// Whether ParseJsonNumber holds the (valid) literal, false beyond the double range; a
// literal without an exponent is decided by its length alone.
bool FitsDouble(std::string_view literal);

// True for an integer literal (no fraction, no exponent) whose magnitude is above
// 2^53: a double cannot be trusted to hold it, so encoders write its digits instead.
bool IsBigIntegerLiteral(std::string_view literal);

}  // namespace nvjson
