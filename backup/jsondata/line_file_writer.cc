#include "backup/jsondata/line_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "backup/jsondata/buffered_file_output.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {
const utils::Error& DiskWriteError() {
  static const utils::Error error =
      utils::NewError("Errors occurred while writting export data to disk, see logs for details");
  return error;
}

utils::Result<std::unique_ptr<LineFileWriter>> LineFileWriter::Create(const std::string& path,
                                                                      Framing framing) {
  auto file = utils::OpenFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (!file.ok()) return file.error();
  std::unique_ptr<LineFileWriter> writer(new LineFileWriter(std::move(*file), framing));
  writer->path_ = path;
  writer->thread_ = utils::Thread("file writer", [w = writer.get()] { w->Run(); });
  return writer;
}

LineFileWriter::LineFileWriter(utils::File file, Framing framing)
    : file_(std::move(file)), framing_(framing) {}

LineFileWriter::~LineFileWriter() {
  if (!closed_) Close();
}

void LineFileWriter::Run() {
  using namespace std::chrono_literals;
  BufferedFileOutput out(file_.fd(), path_, kBufferSize);
  bool first = true;
  bool failed = false;
  auto write = [&](std::string_view data) {
    if (utils::Error e = out.Write(data)) {
      nvlog::Error(e);
      failed = true;
    }
  };
  write(framing_.open);
  std::deque<std::string> batch;
  for (;;) {
    if (queue_.PopAll(250ms, &batch)) {
      for (const std::string& value : batch) {
        if (!first) write(framing_.separator);
        write(value);
        first = false;
      }
      // Their memory goes before their bytes leave the queue's count.
      batch.clear();
      queue_.Done();
      continue;
    }
    const bool interrupted = queue_.sealed();
    if (!interrupted && !complete_.Load()) continue;
    if (!interrupted) write(framing_.close);
    if (utils::Error e = out.Flush()) {
      nvlog::Error(e);
      failed = true;
    }
    flushed_.Close();
    wait_.Push(failed);
    return;
  }
}

utils::Error LineFileWriter::Close() {
  closed_ = true;
  complete_.Store(true);
  // Nothing more comes: the thread need not wait out its 250 ms to learn so.
  queue_.Wake();
  bool failed = wait_.Pop().value_or(true);
  thread_.Join();
  utils::Error close_error = file_.Close();
  if (failed) return DiskWriteError();
  return close_error;
}

}  // namespace backup::jsondata
