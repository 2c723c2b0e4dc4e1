/*
 * Lines are cut from a refillable buffer: Available refills it only when every buffered byte is
 * taken, and ReadLine and SkipLine search only as much of it as their byte budget allows, so a
 * line feed past the budget is never found and the rest of the line stays unread.
 */
#include "backup/jsondata/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace backup::jsondata {

BufferedReader::BufferedReader(InputFile* file, size_t size)
    : file_(file), buf_(size == 0 ? 1 : size) {}

utils::Error BufferedReader::Fill() {
  start_ = end_ = 0;
  auto got = file_->Read(buf_.data(), buf_.size());
  if (!got.ok()) return got.error();
  end_ = *got;
  // The end is kept: later calls return false without reading again.
  if (end_ == 0) eof_ = true;
  return {};
}

utils::Result<bool> BufferedReader::Available() {
  if (start_ != end_) return true;
  if (eof_) return false;
  if (utils::Error e = Fill()) return e;
  return !eof_;
}

utils::Result<LineEnd> BufferedReader::ReadLine(std::string* line, size_t max) {
  size_t budget = max;
  for (;;) {
    auto more = Available();
    if (!more.ok()) return more.error();
    if (!*more) return LineEnd::kEndOfFile;
    // Checked after Available, so a line that ends with the file exactly at the budget reports
    // kEndOfFile, not kTooLong.
    if (budget == 0) return LineEnd::kTooLong;
    const char* begin = buf_.data() + start_;
    size_t avail = std::min(end_ - start_, budget);
    const void* nl = std::memchr(begin, '\n', avail);
    if (nl != nullptr) {
      size_t n = static_cast<const char*>(nl) - begin + 1;
      line->append(begin, n);
      start_ += n;
      return LineEnd::kLineFeed;
    }
    line->append(begin, avail);
    start_ += avail;
    budget -= avail;
  }
}

utils::Result<LineEnd> BufferedReader::SkipLine(uint64_t max, uint64_t* skipped,
                                                const std::function<void(std::string_view)>& seen) {
  *skipped = 0;
  for (;;) {
    auto more = Available();
    if (!more.ok()) return more.error();
    if (!*more) return LineEnd::kEndOfFile;
    if (*skipped == max) return LineEnd::kTooLong;
    const char* begin = buf_.data() + start_;
    size_t avail = static_cast<size_t>(std::min<uint64_t>(end_ - start_, max - *skipped));
    const void* nl = std::memchr(begin, '\n', avail);
    size_t n = nl != nullptr ? static_cast<const char*>(nl) - begin + 1 : avail;
    if (seen) seen(std::string_view(begin, n));
    start_ += n;
    *skipped += n;
    if (nl != nullptr) return LineEnd::kLineFeed;
  }
}

}  // namespace backup::jsondata
