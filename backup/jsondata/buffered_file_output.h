#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backup/utils/error.h"

namespace backup::jsondata {

// BufferedFileOutput is a write-behind buffer over a descriptor it does not
// own: data reaches the file when the buffer is full and at Flush. After the
// first failure every later Write and Flush reports that same failure and
// writes nothing. One thread only.
class BufferedFileOutput {
 public:
  // `path` only names the file in error texts.
  BufferedFileOutput(int fd, std::string path, size_t size);
  BufferedFileOutput(const BufferedFileOutput&) = delete;
  BufferedFileOutput& operator=(const BufferedFileOutput&) = delete;

  utils::Error Write(std::string_view data);
  utils::Error Flush();

 private:
  utils::Error WriteOut(std::string_view data);

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buf_;  // left uninitialised: untouched pages cost no memory
  size_t size_;
  size_t used_ = 0;
  utils::Error error_;
};

}  // namespace backup::jsondata
