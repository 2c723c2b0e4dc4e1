#include "backup/jsondata/line_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "backup/jsondata/input_file.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {
namespace {

// A write-behind buffer over a descriptor it does not own. After the first
// failure every later write reports that same failure, so each is logged.
class BufferedFileWriter {
 public:
  BufferedFileWriter(int fd, std::string path, size_t size)
      : fd_(fd), path_(std::move(path)), buf_(new char[size]), size_(size) {}

  utils::Error Write(std::string_view data) {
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

  utils::Error Flush() {
    if (error_) return error_;
    if (used_ == 0) return {};
    utils::Error e = WriteOut(std::string_view(buf_.get(), used_));
    if (!e) used_ = 0;
    return e;
  }

 private:
  utils::Error WriteOut(std::string_view data) {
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

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buf_;  // left uninitialised: untouched pages cost no memory
  size_t size_;
  size_t used_ = 0;
  utils::Error error_;
};

}  // namespace

const utils::Error& DiskWriteError() {
  static const utils::Error error =
      utils::NewError("Errors occurred while writting export data to disk, see logs for details");
  return error;
}

utils::Result<std::unique_ptr<LineFileWriter>> LineFileWriter::Create(const std::string& path) {
  auto file = utils::OpenFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (!file.ok()) return file.error();
  std::unique_ptr<LineFileWriter> writer(new LineFileWriter(std::move(*file)));
  writer->path_ = path;
  writer->thread_ = std::thread([w = writer.get()] { w->Run(); });
  return writer;
}

LineFileWriter::LineFileWriter(utils::File file) : file_(std::move(file)) {}

LineFileWriter::~LineFileWriter() {
  if (!closed_) Close();
}

void LineFileWriter::Run() {
  using namespace std::chrono_literals;
  BufferedFileWriter out(file_.fd(), path_, kBufferSize);
  bool first = true;
  bool failed = false;
  auto write = [&](std::string_view data) {
    if (utils::Error e = out.Write(data)) {
      nvlog::Error(e);
      failed = true;
    }
  };
  for (;;) {
    auto value = queue_.PopFor(250ms);
    if (value) {
      if (!first) write("\n");
      write(*value);
      first = false;
      continue;
    }
    if (!complete_.Load()) continue;
    if (utils::Error e = out.Flush()) {
      nvlog::Error(e);
      failed = true;
    }
    wait_.Push(failed);
    return;
  }
}

utils::Error LineFileWriter::Close() {
  closed_ = true;
  complete_.Store(true);
  bool failed = wait_.Pop().value_or(true);
  thread_.join();
  utils::Error close_error = file_.Close();
  if (failed) return DiskWriteError();
  return close_error;
}

}  // namespace backup::jsondata
