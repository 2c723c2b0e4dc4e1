#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "backup/utils/error.h"
#include "backup/utils/result.h"

namespace nvkitcore {

// ByteStream is a connected, ordered byte stream (a TCP socket or TLS over one).
// One thread reads; any number of threads write, each WriteAll landing as one
// uninterrupted run of bytes. Close may come from any thread and wakes a blocked
// reader; the descriptor itself is released only when the stream is destroyed, so
// a concurrent reader never sees a reused descriptor.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte (at most `size`); ErrEndOfStream() once the peer has closed.
  virtual backup::utils::Result<std::size_t> Read(char* data, std::size_t size) = 0;
  virtual backup::utils::Error WriteAll(const char* data, std::size_t size) = 0;
  // Writes the parts in order as one uninterrupted run of bytes, as WriteAll would
  // their concatenation. The default joins them and calls WriteAll.
  virtual backup::utils::Error WriteAllParts(const iovec* parts, std::size_t count) {
    std::string joined;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].iov_len;
    joined.reserve(total);
    for (std::size_t i = 0; i < count; ++i) {
      joined.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    }
    return WriteAll(joined.data(), joined.size());
  }
  virtual backup::utils::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
};

// The end of a stream: the peer closed it. Compared by identity.
const backup::utils::Error& ErrEndOfStream();
// Reading or writing a stream after Close. Compared by identity.
const backup::utils::Error& ErrConnClosed();

}  // namespace nvkitcore
