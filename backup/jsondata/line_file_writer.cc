#include "backup/jsondata/line_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "backup/jsondata/buffered_file_output.h"
#include "backup/utils/early_end.h"
#include "backup/utils/run_files.h"
#include "backup/utils/spare_strings.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

utils::Result<std::unique_ptr<LineFileWriter>> LineFileWriter::Create(const std::string& path,
                                                                      Framing framing,
                                                                      TestHooks hooks,
                                                                      utils::ReadAhead read_ahead) {
  // Write-only: a pipe or FIFO opened read-write would keep a reader of its own,
  // and a write to it whose reader went away would wait for good instead of
  // failing.
  // The process's own standard output or error is written through its
  // descriptor.
  auto output =
      utils::RunFiles::Process().OpenOutput(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (!output.ok()) return output.error();
  std::unique_ptr<LineFileWriter> writer(new LineFileWriter(
      std::move(output->file), framing, std::move(hooks), std::move(read_ahead)));
  writer->path_ = path;
  writer->shares_stdout_ = output->shares_stdout;
  if (writer->hooks_.starting) writer->hooks_.starting();
  writer->thread_ = utils::Thread("file writer", [w = writer.get()] { w->Run(); });
  writer->exit_flush_.emplace(
      [w = writer.get()](std::chrono::steady_clock::time_point deadline) {
        w->FlushOnExit(deadline);
      },
      writer->thread_.id());
  return writer;
}

LineFileWriter::LineFileWriter(utils::File file, Framing framing, TestHooks hooks,
                               utils::ReadAhead read_ahead)
    : file_(std::move(file)),
      framing_(framing),
      hooks_(std::move(hooks)),
      spares_(std::move(read_ahead.spares)),
      queue_(kQueueCapacity, kQueueBytes, kWakeBatch, std::move(read_ahead.budget)) {}

LineFileWriter::~LineFileWriter() {
  if (!closed_) Close();
}

void LineFileWriter::Run() {
  using namespace std::chrono_literals;
  BufferedFileOutput out(file_.fd(), path_, kBufferSize);
  bool first = true;
  utils::Error failure;
  auto failed = [&](const utils::Error& e) {
    if (!e || failure) return;
    failure = utils::MakeError<OutputWriteError>(path_, e);
    // The run ends now; the log may be a standard output that takes nothing.
    utils::EndRunEarly(failure);
    nvlog::Error(e);
  };
  auto write = [&](std::string_view data) {
    if (failure || data.empty()) return;
    failed(out.Write(data));
    last_byte_ = data.back();
  };
  write(framing_.open);
  ValueQueue::Batch batch;
  for (;;) {
    const ValueQueue::Taken taken = queue_.PopAll(250ms, &batch);
    if (taken == ValueQueue::Taken::kValues) {
      for (ValueQueue::Item& item : batch.items) {
        if (!first) write(framing_.separator);
        write(item.value);
        first = false;
        if (item.value.size() < ValueQueue::kOwnShareFrom) continue;
        // A large value's room goes back at once, a reader may be waiting for it while the
        // rest of the batch is written, and its buffer is kept for the next one.
        if (spares_) {
          spares_->Recycle(std::move(item.value), std::move(item.share));
        } else {
          std::string().swap(item.value);
          item.share.Reset();
        }
      }
      // Their memory goes before their room and their bytes leave the queue's count: back
      // to the allocator, or to the bounded spares that the change-stream readers fill again.
      utils::SpareStrings::Shared().GiveBack(
          batch.items, [](ValueQueue::Item& item) -> std::string& { return item.value; });
      batch.Clear();
      queue_.Done();
      continue;
    }
    if (taken == ValueQueue::Taken::kNone) {
      if (hooks_.idle) hooks_.idle();
      continue;
    }
    if (!failure) failed(out.Flush());
    failure_ = failure;
    flushed_.Close();
    return;
  }
}

void LineFileWriter::FlushOnExit(std::chrono::steady_clock::time_point deadline) {
  queue_.Seal();
  if (hooks_.closing) hooks_.closing();
  if (!flushed_.WaitUntil(deadline)) return;
  // The run ends without completing: its output gets no closing text.
  std::lock_guard lock(end_mu_);
  if (!ended_) WriteEnd("");
}

utils::Error LineFileWriter::Close() {
  closed_ = true;
  // Nothing more comes: the thread need not wait out its 250 ms to learn so.
  queue_.Wake();
  if (hooks_.closing) hooks_.closing();
  flushed_.Wait();
  thread_.Join();
  // The exit flush may be ending the output on another thread.
  std::lock_guard lock(end_mu_);
  return failure_;
}

utils::Error LineFileWriter::Finish() {
  if (!closed_) Close();
  std::lock_guard lock(end_mu_);
  if (ended_) return failure_;
  WriteEnd(framing_.close);
  utils::Error close_error = file_.Close();
  return failure_ ? failure_ : close_error;
}

void LineFileWriter::WriteEnd(std::string_view close) {
  ended_ = true;
  if (failure_) return;
  std::string end(close);
  if (!end.empty()) last_byte_ = end.back();
  // The result line that follows on standard output starts a line of its own.
  if (shares_stdout_ && last_byte_ && *last_byte_ != '\n') end += '\n';
  BufferedFileOutput out(file_.fd(), path_, 0);
  if (utils::Error e = out.Write(end)) {
    failure_ = utils::MakeError<OutputWriteError>(path_, e);
    nvlog::Error(e);
  }
}

}  // namespace backup::jsondata
