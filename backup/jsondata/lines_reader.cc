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
  // The line is read straight into the queue's pending batch.
  std::string* line = StartDocument();
  size_t before = line->size();
  auto ended = reader_->ReadLine(line);
  bool skipped = skip_docs_ != 0 && docs_read_ <= skip_docs_;
  if (!ended.ok()) {
    EndDocument(false);
    return Finish(false, ended.error());
  }
  if (*ended) {
    EndDocument(!skipped);
    return {true, {}};
  }
  // The end of the file: a last line without its line feed still counts.
  bool empty = line->size() == before;
  EndDocument(!empty && !skipped);
  if (empty) return Finish(false);
  return Finish(true);
}

}  // namespace backup::jsondata
