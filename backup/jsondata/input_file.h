#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "backup/utils/file_identity.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// InputFile owns one descriptor opened for reading and closes it when
// destroyed. One thread at a time.
class InputFile {
 public:
  enum OpenMode { kBlocking, kNonBlocking };
  // kNonBlocking opens without waiting for a FIFO's writer (reads then do not
  // wait either); it is meant for paths that must turn out to be regular files.
  static utils::Result<std::unique_ptr<InputFile>> Open(const std::string& path,
                                                        OpenMode mode = kBlocking);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to `n` bytes; 0 means the end of the file.
  utils::Result<size_t> Read(char* buf, size_t n);
  const std::string& path() const { return path_; }
  // What the open descriptor is, whatever path opened it.
  utils::Result<utils::FileIdentity> Identity() const;
  int fd() const { return fd_; }
  // Hands the descriptor to a new owner; this object then owns none.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A read failure in the platform's words: "<op> <path>: <reason>".
utils::Error PathError(const std::string& op, const std::string& path, int err);

// The end of the input, where a reader reports it as an error ("EOF").
const utils::Error& EndOfInput();

// A reader asked for a second time over a dataset: the run opened its input
// once, and its one reader took it.
const utils::Error& DatasetReadError();

}  // namespace backup::jsondata
