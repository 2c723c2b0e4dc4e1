#include "nvkitcore/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace nvkitcore {

BufferedReader::BufferedReader(ByteStream* stream, std::size_t max_size)
    : stream_(stream),
      buf_(new char[std::min(kDefaultSize, max_size)]),
      cap_(std::min(kDefaultSize, max_size)),
      max_cap_(max_size) {}

backup::utils::Error BufferedReader::ReadFull(char* data, std::size_t size) {
  while (size > 0) {
    if (begin_ < end_) {
      const std::size_t n = std::min(size, end_ - begin_);
      std::memcpy(data, buf_.get() + begin_, n);
      begin_ += n;
      data += n;
      size -= n;
      continue;
    }
    // Large reads skip the buffer rather than copying through it.
    if (size >= cap_) {
      auto n = stream_->Read(data, size);
      if (!n.ok()) return n.error();
      data += *n;
      size -= *n;
      continue;
    }
    // The last read filled the buffer, all of it taken since: the stream is busy.
    if (end_ == cap_ && cap_ < max_cap_) {
      cap_ = std::min(2 * cap_, max_cap_);
      buf_.reset(new char[cap_]);
    }
    auto n = stream_->Read(buf_.get(), cap_);
    if (!n.ok()) return n.error();
    begin_ = 0;
    end_ = *n;
  }
  return {};
}

void BufferedReader::Erase(std::size_t offset, std::size_t length) {
  char* at = buf_.get() + begin_ + offset;
  std::memmove(at, at + length, end_ - begin_ - offset - length);
  end_ -= length;
}

}  // namespace nvkitcore
