#pragma once

// A scan of a whole text held in memory (one value, whitespace around it) and the error
// a failed one gives: the one ending every in-memory reader of this library shares.
// Internal to nvjson. Stateless; any thread.

#include <string_view>

#include "backup/utils/error.h"
#include "nvjson/scan_engine.h"

namespace nvjson::internal {

using backup::utils::Error;

// Scans `text` with `handler`. True when it holds one value with only whitespace around
// it; `*end`, when given, is then just after the value. Otherwise `*error` says why: the
// handler refused (kHandler), the grammar did, or text follows the value (kAfterTop).
template <class Handler>
bool ScanWhole(std::string_view text, Handler& handler, ScanError* error, size_t* end = nullptr) {
  ScanEngine engine;
  size_t pos = 0;
  if (engine.Run(text.data(), pos, text.size(), true, handler) != ScanStatus::kDone) {
    *error = engine.error();
    return false;
  }
  if (end != nullptr) *end = pos;
  while (pos < text.size() && IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos == text.size()) return true;
  error->code = ScanErrorCode::kAfterTop;
  error->c = static_cast<unsigned char>(text[pos]);
  error->offset = pos;
  return false;
}

// The SyntaxError of a grammar error, at the offset the platform reader gives.
Error SyntaxErrorOf(const ScanError& error);

// The error of a whole-text scan that failed with `error`. A handler that refused leaves
// a part of the text unread: a syntax error there wins over `refusal`, as the platform
// reader checks the whole text before it decodes.
Error ScanFailure(std::string_view text, const ScanError& error, Error refusal = Error());

}  // namespace nvjson::internal
