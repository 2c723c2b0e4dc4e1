/*
 * Builds, at compile time, the byte-class table the scanner's inline tests read, and turns a scan
 * error into its message text. MakeByteClass gives each byte up to three bits: bit 0 for the four
 * JSON whitespace bytes, bit 1 for bytes that end a plain string run, and bit 2 for ASCII digits.
 * The constexpr table is then copied entry by entry into the exported kByteClass array.
 */
#include "nvjson/scan_engine.h"

#include "nvjson/syntax_error.h"

namespace nvjson::internal {
namespace {

constexpr auto MakeByteClass() {
  struct Table {
    uint8_t v[256] = {};
  } t;
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t.v[c] = 1;
  // Uses |= so that tab, newline and carriage return keep their whitespace bit; '\n' (0x0A), for
  // example, ends up as 1|2 = 3.
  for (int c = 0; c < 0x20; ++c) t.v[c] |= 2;
  // High bytes stop a plain run so ScanString can note them as kStringHighBytes.
  for (int c = 0x80; c < 0x100; ++c) t.v[c] |= 2;
  t.v[static_cast<unsigned char>('"')] |= 2;
  t.v[static_cast<unsigned char>('\\')] |= 2;
  for (int c = '0'; c <= '9'; ++c) t.v[c] |= 4;
  return t;
}

constexpr auto kTable = MakeByteClass();

}  // namespace

// Sixteen NV_ROW expansions of sixteen entries each cover all 256 byte values, in order.
const uint8_t kByteClass[256] = {
#define NV_ROW(i)                                                                               \
  kTable.v[i], kTable.v[i + 1], kTable.v[i + 2], kTable.v[i + 3], kTable.v[i + 4],              \
      kTable.v[i + 5], kTable.v[i + 6], kTable.v[i + 7], kTable.v[i + 8], kTable.v[i + 9],      \
      kTable.v[i + 10], kTable.v[i + 11], kTable.v[i + 12], kTable.v[i + 13], kTable.v[i + 14], \
      kTable.v[i + 15]
    NV_ROW(0),   NV_ROW(16),  NV_ROW(32),  NV_ROW(48),  NV_ROW(64),  NV_ROW(80),
    NV_ROW(96),  NV_ROW(112), NV_ROW(128), NV_ROW(144), NV_ROW(160), NV_ROW(176),
    NV_ROW(192), NV_ROW(208), NV_ROW(224), NV_ROW(240),
#undef NV_ROW
};

std::string ScanErrorText(const ScanError& error) {
  // The offending byte is quoted once up front; kNone, kUnexpectedEnd and kHandler do not use it.
  std::string c = QuoteChar(error.c);
  switch (error.code) {
    case ScanErrorCode::kNone:
      return "";
    case ScanErrorCode::kBeginValue:
      return "invalid character " + c + " looking for beginning of value";
    case ScanErrorCode::kBeginKey:
      return "invalid character " + c + " looking for beginning of object key string";
    case ScanErrorCode::kAfterKey:
      return "invalid character " + c + " after object key";
    case ScanErrorCode::kAfterPair:
      return "invalid character " + c + " after object key:value pair";
    case ScanErrorCode::kAfterElement:
      return "invalid character " + c + " after array element";
    case ScanErrorCode::kInString:
      return "invalid character " + c + " in string literal";
    case ScanErrorCode::kInEscape:
      return "invalid character " + c + " in string escape code";
    case ScanErrorCode::kInHexEscape:
      return "invalid character " + c + " in \\u hexadecimal character escape";
    case ScanErrorCode::kInNumber:
      return "invalid character " + c + " in numeric literal";
    case ScanErrorCode::kAfterDot:
      return "invalid character " + c + " after decimal point in numeric literal";
    case ScanErrorCode::kInExponent:
      return "invalid character " + c + " in exponent of numeric literal";
    case ScanErrorCode::kInLiteral:
      // Input "trux" gives the literal "true" and the expected 'e', both recorded by Run before it
      // fails.
      return "invalid character " + c + " in literal " + error.literal + " (expecting " +
             QuoteChar(static_cast<unsigned char>(error.expecting)) + ")";
    case ScanErrorCode::kAfterTop:
      return "invalid character " + c + " after top-level value";
    case ScanErrorCode::kUnexpectedEnd:
      return "unexpected end of JSON input";
    case ScanErrorCode::kHandler:
      return "invalid value";
  }
  // Reached only for a code value outside the enum.
  return "invalid JSON";
}

}  // namespace nvjson::internal
