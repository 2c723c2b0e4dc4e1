/*
 * Small writes are copied into a buffer and reach the descriptor when it fills or at Flush; a
 * write larger than the empty buffer goes straight out, and a very large one leaves with the
 * buffered bytes in one writev. The first failed system call is kept and returned by every later
 * call.
 */
#include "backup/jsondata/buffered_file_output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backup/jsondata/input_file.h"

namespace backup::jsondata {

BufferedFileOutput::BufferedFileOutput(int fd, std::string path, size_t size)
    : fd_(fd), path_(std::move(path)), buf_(new char[size]), size_(size) {}

utils::Error BufferedFileOutput::Write(std::string_view data) {
  if (data.size() >= kWriteThroughFrom) return WriteThrough(data);
  // With size_ 8, used_ 5 and 10 bytes to write, 3 top the buffer up, it is flushed, and the other
  // 7 are copied in; a failed Flush shows up here through error_.
  while (!error_ && data.size() > size_ - used_) {
    if (used_ == 0) return WriteOut(data);  // larger than the whole buffer
    size_t n = size_ - used_;
    std::memcpy(buf_.get() + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    Flush();
  }
  if (error_) return error_;
  std::memcpy(buf_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

utils::Error BufferedFileOutput::Flush() {
  if (error_) return error_;
  if (used_ == 0) return {};
  utils::Error e = WriteOut(std::string_view(buf_.get(), used_));
  if (!e) used_ = 0;
  return e;
}

utils::Error BufferedFileOutput::WriteThrough(std::string_view data) {
  if (error_) return error_;
  iovec parts[2] = {{buf_.get(), used_}, {const_cast<char*>(data.data()), data.size()}};
  iovec* next = used_ == 0 ? &parts[1] : &parts[0];
  int left = used_ == 0 ? 1 : 2;
  while (left > 0) {
    const ssize_t n = ::writev(fd_, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = PathError("write", path_, errno);
      return error_;
    }
    // Past the parts written whole, into the one written in part.
    auto done = static_cast<size_t>(n);
    // With 10 bytes buffered and n = 15, the first part is done and the second advances by 5; with
    // n = 5, the first part advances by 5.
    for (; left > 0 && done >= next->iov_len; --left, ++next) done -= next->iov_len;
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  used_ = 0;
  return {};
}

utils::Error BufferedFileOutput::WriteOut(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = PathError("write", path_, errno);
      return error_;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace backup::jsondata
