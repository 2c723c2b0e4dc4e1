#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "backup/utils/error.h"
#include "nvkitcore/byte_stream.h"

namespace nvkitcore {

// BufferedReader reads a ByteStream through a fixed buffer, so many small packets cost
// one system call. Used by one reading thread; it does not own the stream.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedReader(ByteStream* stream, std::size_t size = kDefaultSize);

  // Fills all of `data`; any stream error (end of stream included) is returned unchanged.
  backup::utils::Error ReadFull(char* data, std::size_t size);
  // The bytes read from the stream and not handed out yet: what ReadFull gives without
  // reading the stream.
  std::string_view Buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  // Drops `length` of the buffered bytes from `offset` on (both within Buffered()): the
  // bytes after them are read next in their place.
  void Erase(std::size_t offset, std::size_t length);

 private:
  ByteStream* stream_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace nvkitcore
