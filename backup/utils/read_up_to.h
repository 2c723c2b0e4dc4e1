#pragma once

#include <cstddef>
#include <string>

#include "backup/utils/file.h"
#include "backup/utils/result.h"

namespace backup::utils {

// What a bounded read of a file found: its first bytes, whether it holds more
// than were taken, and the descriptor read, still open: while it is held,
// what it is (FileIdentity::OfOpen) stays its own and names no other file.
struct FileStart {
  std::string bytes;
  bool more = false;
  File file;
};

// Opens the file at `path` for reading (a FIFO's opening waits for its
// writer) and reads it from its start, at most `max` bytes and never further
// than one byte past them, so a file too large, or a device that never ends
// (/dev/zero), costs no more than `max` bytes and ends the read at once. The
// error of open(2) or read(2) in the platform's words ("open <path>: ...").
Result<FileStart> ReadUpTo(const std::string& path, size_t max);

}  // namespace backup::utils
