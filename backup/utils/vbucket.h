#pragma once

#include <cstdint>
#include <string_view>

namespace backup::utils {

// The standard CRC-32 (IEEE 802.3) of `key`: the one hash shared by partition
// numbers and key routing.
uint32_t KeyCrc32(std::string_view key);

// The key's 16-bit partition hash: the upper half of its CRC-32, unmasked
// (0..65535). Callers take it modulo their own counts.
inline uint32_t GetVBucketId(std::string_view key) { return KeyCrc32(key) >> 16; }

}  // namespace backup::utils
