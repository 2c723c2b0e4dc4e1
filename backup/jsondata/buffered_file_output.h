#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backup/utils/error.h"

namespace backup::jsondata {

// BufferedFileOutput is a write-behind buffer over a descriptor it does not
// own: data reaches the file when the buffer is full and at Flush. A write of
// kWriteThroughFrom bytes or more is not copied through the buffer: it reaches
// the file at once, after what the buffer holds, in one system call, so that
// large values cost neither a copy nor the buffer's memory. After the first
// failure every later Write and Flush reports that same failure and writes
// nothing. One thread only.
class BufferedFileOutput {
 public:
  static constexpr size_t kWriteThroughFrom = size_t{1} << 20;

  // `path` only names the file in error texts.
  BufferedFileOutput(int fd, std::string path, size_t size);
  BufferedFileOutput(const BufferedFileOutput&) = delete;
  BufferedFileOutput& operator=(const BufferedFileOutput&) = delete;

  utils::Error Write(std::string_view data);
  utils::Error Flush();

 private:
  utils::Error WriteOut(std::string_view data);
  // What the buffer holds, then `data`, straight to the file.
  utils::Error WriteThrough(std::string_view data);

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buf_;  // left uninitialised: untouched pages cost no memory
  size_t size_;
  size_t used_ = 0;
  utils::Error error_;
};

}  // namespace backup::jsondata
