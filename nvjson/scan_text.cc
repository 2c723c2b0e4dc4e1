/*
 * Maps a scanner error to the library's error, preferring a syntax error over a handler's refusal.
 */
#include "nvjson/scan_text.h"

#include "nvjson/syntax_error.h"

namespace nvjson::internal {

Error SyntaxErrorOf(const ScanError& error) {
  // The reported offset is one past the offending byte, so a bad byte at index 3 reports 4; an
  // unexpected end already points past the input.
  const size_t offset =
      error.code == ScanErrorCode::kUnexpectedEnd ? error.offset : error.offset + 1;
  return MakeSyntaxError(ScanErrorText(error), offset);
}

Error ScanFailure(std::string_view text, const ScanError& error, Error refusal) {
  if (error.code != ScanErrorCode::kHandler) return SyntaxErrorOf(error);
  NoopHandler handler;
  ScanError rest;
  // A second, no-op scan reads the whole text to find any syntax error the refusal cut short.
  if (!ScanWhole(text, handler, &rest)) return SyntaxErrorOf(rest);
  return refusal;
}

}  // namespace nvjson::internal
