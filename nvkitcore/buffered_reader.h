#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "backup/utils/error.h"
#include "nvkitcore/byte_stream.h"

namespace nvkitcore {

// BufferedReader reads a ByteStream through a buffer, so many small packets cost one
// system call. The buffer starts at kDefaultSize (or `max_size` when smaller) and doubles,
// up to `max_size`, each time one read fills it: a busy stream is read in large pieces,
// while a quiet one (most of a process's many connections) holds one small buffer. Used by
// one reading thread; it does not own the stream.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedReader(ByteStream* stream, std::size_t max_size = kDefaultSize);

  // Fills all of `data`; any stream error (end of stream included) is returned unchanged.
  backup::utils::Error ReadFull(char* data, std::size_t size);
  // The bytes read from the stream and not handed out yet: what ReadFull gives without
  // reading the stream.
  std::string_view Buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  // Drops `length` of the buffered bytes from `offset` on (both within Buffered()): the
  // bytes after them are read next in their place.
  void Erase(std::size_t offset, std::size_t length);
  // The buffer's size now.
  std::size_t Capacity() const { return cap_; }

 private:
  ByteStream* stream_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  const std::size_t max_cap_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace nvkitcore
