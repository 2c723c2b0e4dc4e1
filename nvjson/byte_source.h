#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backup/utils/result.h"

namespace nvjson {

using backup::utils::Error;
using backup::utils::Result;

// ByteSource is where a StreamDecoder reads from: a file, a response body, a buffer.
// Used by one thread at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `n` bytes into `buf`; returns how many, 0 at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// FileSource reads an open file descriptor. It owns (and closes) the descriptor when
// made by Open.
class FileSource final : public ByteSource {
 public:
  // Opens `path` for reading; the error carries the system's text.
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  FileSource(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  // Closes the descriptor (once); the close error, if any.
  Error Close();

 private:
  int fd_;
  bool owned_;
};

// StringSource hands out a buffer it does not own, at most `max_read` bytes per call
// (tests use tiny reads so values cross chunk boundaries).
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data, size_t max_read = static_cast<size_t>(-1))
      : data_(data), max_read_(max_read) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t max_read_;
};

}  // namespace nvjson
