/*
 * Decodes and encodes whole values in Snappy's raw block format. SnappyDecode reads the length the
 * input claims and refuses anything over kMaxDecodedLength before Uncompress reserves memory for
 * it. Every failure returns one of the two shared error instances.
 */
#include "backup/plan/snappy_codec.h"

#include <snappy.h>

namespace backup::plan {

const utils::Error& ErrSnappyCorrupt() {
  // The error is allocated once and never freed, so the returned reference stays valid even during
  // static destruction.
  static const utils::Error& error = *new utils::Error(utils::NewError("snappy: corrupt input"));
  return error;
}

const utils::Error& ErrSnappyTooLarge() {
  static const utils::Error& error =
      *new utils::Error(utils::NewError("snappy: decoded block is too large"));
  return error;
}

utils::Result<std::string> SnappyDecode(std::string_view compressed) {
  size_t length = 0;
  if (!snappy::GetUncompressedLength(compressed.data(), compressed.size(), &length)) {
    return ErrSnappyCorrupt();
  }
  if (length > kMaxDecodedLength) return ErrSnappyTooLarge();
  std::string out;
  if (!snappy::Uncompress(compressed.data(), compressed.size(), &out)) return ErrSnappyCorrupt();
  return out;
}

std::string SnappyEncode(std::string_view value) {
  std::string out;
  snappy::Compress(value.data(), value.size(), &out);
  return out;
}

}  // namespace backup::plan
