#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "backup/utils/file_identity.h"
#include "backup/utils/result.h"

namespace backup::utils {

// What a bounded read of a file found: its first bytes, whether it holds more
// than were taken, and what the descriptor read was (nothing when fstat(2)
// failed).
struct FileStart {
  std::string bytes;
  bool more = false;
  std::optional<FileIdentity> identity;
};

// Opens the file at `path` for reading (a FIFO's opening waits for its
// writer) and reads it from its start, at most `max` bytes and never further
// than one byte past them, so a file too large, or a device that never ends
// (/dev/zero), costs no more than `max` bytes and ends the read at once. The
// error of open(2) or read(2) in the platform's words ("open <path>: ...").
Result<FileStart> ReadUpTo(const std::string& path, size_t max);

}  // namespace backup::utils
