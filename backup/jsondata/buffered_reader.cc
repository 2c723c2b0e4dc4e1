#include "backup/jsondata/buffered_reader.h"

#include <cstring>

namespace backup::jsondata {

BufferedReader::BufferedReader(InputFile* file, size_t size)
    : file_(file), buf_(size == 0 ? 1 : size) {}

utils::Error BufferedReader::Fill() {
  start_ = end_ = 0;
  auto got = file_->Read(buf_.data(), buf_.size());
  if (!got.ok()) return got.error();
  end_ = *got;
  if (end_ == 0) eof_ = true;
  return {};
}

utils::Result<bool> BufferedReader::ReadLine(std::string* line) {
  for (;;) {
    if (start_ == end_) {
      if (eof_) return false;
      if (utils::Error e = Fill()) return e;
      if (eof_) return false;
    }
    const char* begin = buf_.data() + start_;
    const void* nl = std::memchr(begin, '\n', end_ - start_);
    if (nl != nullptr) {
      size_t n = static_cast<const char*>(nl) - begin + 1;
      line->append(begin, n);
      start_ += n;
      return true;
    }
    line->append(begin, end_ - start_);
    start_ = end_;
  }
}

}  // namespace backup::jsondata
