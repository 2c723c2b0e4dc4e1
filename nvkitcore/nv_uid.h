#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nvkitcore {

using NvUid = std::array<std::uint8_t, 8>;

// Eight bytes from the system's cryptographic random source. A failing source
// is logged as a warning and the bytes are used as they are (zero).
NvUid RandomNvUid();

// The bytes as 16 lower-case hexadecimal digits. Agent ids are this text, and
// connection ids the agent id, "/" and another one.
std::string FormatNvUid(const NvUid& uid);

}  // namespace nvkitcore
