#include "backup/jsondata/lines_reader.h"

#include "nvlog/nvlog.h"

namespace backup::jsondata {

StepResult LinesReader::Finish(bool more, utils::Error error) {
  reader_.reset();
  file_.reset();
  SetState(ReaderState::kFinished);
  return {more, std::move(error)};
}

StepResult LinesReader::Step() {
  switch (state()) {
    case ReaderState::kInitial: {
      auto path = DatasetPath(uri_);
      if (!path.ok()) return Finish(false, path.error());
      auto file = InputFile::Open(*path);
      if (!file.ok()) return Finish(false, file.error());
      file_ = std::move(*file);
      reader_ = std::make_unique<BufferedReader>(file_.get(), buffer_size_);
      SetState(ReaderState::kReading);
      return {true, {}};
    }
    case ReaderState::kReading:
      break;
    default:
      return Finish(false);
  }

  if (LimitReached(docs_read_, limit_docs_, skip_docs_)) {
    nvlog::Log("Stopping dataset read because limit of %d docs reached", limit_docs_);
    return Finish(false);
  }
  ++docs_read_;
  QueuedItem item;
  auto ended = reader_->ReadLine(&item.bytes);
  if (!ended.ok()) return Finish(false, ended.error());
  bool skipped = skip_docs_ != 0 && docs_read_ <= skip_docs_;
  if (*ended) {
    if (!skipped) Enqueue(std::move(item));
    return {true, {}};
  }
  // The end of the file: a last line without its line feed still counts.
  if (item.bytes.empty()) return Finish(false);
  if (!skipped) Enqueue(std::move(item));
  return Finish(true);
}

}  // namespace backup::jsondata
