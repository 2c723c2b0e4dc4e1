#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "backup/utils/error.h"
#include "backup/utils/result.h"

namespace backup::plan {

// The largest uncompressed length a compressed value may claim; like a packet body,
// anything larger is refused before memory is reserved for it.
inline constexpr size_t kMaxDecodedLength = size_t{256} << 20;

// Single instances of the two decoding failures.
const utils::Error& ErrSnappyCorrupt();   // "snappy: corrupt input"
const utils::Error& ErrSnappyTooLarge();  // "snappy: decoded block is too large"

// Whole values in the Snappy raw block format. Safe from any thread.
utils::Result<std::string> SnappyDecode(std::string_view compressed);
std::string SnappyEncode(std::string_view value);

}  // namespace backup::plan
