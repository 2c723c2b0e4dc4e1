#pragma once

#include <sys/types.h>

#include <string>

#include "backup/utils/result.h"

namespace backup::utils {

// File owns one open descriptor and closes it when destroyed. Move-only. One
// thread at a time.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { Close(); }
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; the error of close(2), if any.
  Error Close();

 private:
  int fd_ = -1;
};

// Opens `path` with the open(2) `flags`. A file this call creates gets the
// permission bits `perm` less the process's umask, as every tool's new files
// do; a file that was already there (or that a symbolic link names) keeps its
// own, since the run did not make it. The bits are set on the open
// descriptor, and only when it is a regular file, so a device or FIFO named by
// the user keeps its own. `created`, when given, says whether this call made
// the file: a file just made holds nothing anyone else wrote.
Result<File> OpenFile(const std::string& path, int flags, mode_t perm, bool* created = nullptr);

// Empties the regular file `file` holds, opened at `path`; anything else
// (a FIFO, a device) has nothing to truncate and is left alone.
Error Truncate(const File& file, const std::string& path);

}  // namespace backup::utils
