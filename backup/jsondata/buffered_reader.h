#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "backup/jsondata/input_file.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// Where a line read stopped.
enum class LineEnd {
  kLineFeed,   // at a line feed, which was taken
  kEndOfFile,  // at the end of the input
  kTooLong,    // at the byte budget, with the line going on
};

// BufferedReader reads an InputFile through a fixed buffer (4096 bytes unless
// told otherwise). A line is held only up to a byte budget the caller gives;
// the rest of a longer one can be skipped without being held. It does not own
// the file. One thread at a time.
class BufferedReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  explicit BufferedReader(InputFile* file, size_t size = kDefaultSize);

  // Appends to `line` everything up to and including the next line feed, but
  // no more than `max` bytes: kTooLong when the line goes on past them (the
  // first `max` bytes are appended, the rest is still unread). At the end of
  // the file `line` holds the unterminated rest, perhaps nothing.
  utils::Result<LineEnd> ReadLine(std::string* line, size_t max = kUnbounded);

  // Reads on to the end of the current line, its line feed included, without
  // keeping it, but no more than `max` bytes: kTooLong when it gave up there.
  // `skipped` receives the count of bytes passed over, and `seen` (when given)
  // each piece of them in order.
  utils::Result<LineEnd> SkipLine(uint64_t max, uint64_t* skipped,
                                  const std::function<void(std::string_view)>& seen = {});

 private:
  utils::Error Fill();
  // Makes sure unread bytes are buffered; false at the end of the input.
  utils::Result<bool> Available();

  InputFile* file_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace backup::jsondata
