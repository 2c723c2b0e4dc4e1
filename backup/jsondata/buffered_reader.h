#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "backup/jsondata/input_file.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// BufferedReader reads an InputFile through a fixed buffer (4096 bytes unless
// told otherwise); lines of any length pass through it. It does not own the
// file. One thread at a time.
class BufferedReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(InputFile* file, size_t size = kDefaultSize);

  // Appends to `line` everything up to and including the next line feed.
  // True when the line ended at a line feed; false at the end of the file
  // (`line` then holds the unterminated rest, perhaps nothing).
  utils::Result<bool> ReadLine(std::string* line);

 private:
  utils::Error Fill();
  InputFile* file_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace backup::jsondata
