#include "backup/jsondata/lines_reader.h"

#include <string>

#include "nvlog/nvlog.h"

namespace backup::jsondata {

StepResult LinesReader::Finish(bool more, utils::Error error) {
  reader_.reset();
  file_.reset();
  SetState(ReaderState::kFinished);
  return {more, std::move(error)};
}

StepResult LinesReader::SkipLongLine(size_t held, bool skipped_doc) {
  std::string record = "line " + std::to_string(docs_read_);
  uint64_t skipped = 0;
  auto end = reader_->SkipLine(limits_.max_skip > held ? limits_.max_skip - held : 0, &skipped);
  if (!end.ok()) return Finish(false, end.error());
  if (*end == LineEnd::kTooLong) {
    return Finish(false, utils::MakeError<RecordWithoutEndError>(record, held + skipped));
  }
  // A line the run skips anyway is no document of it.
  utils::Error error;
  if (!skipped_doc) {
    error = nvlog::Error(
        utils::MakeError<RecordTooLargeError>(record, held + skipped, limits_.max_document));
  }
  if (*end == LineEnd::kEndOfFile) return Finish(true, std::move(error));
  return {true, std::move(error)};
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
  auto ended = reader_->ReadLine(line, limits_.max_document);
  bool skipped = skip_docs_ != 0 && docs_read_ <= skip_docs_;
  if (!ended.ok()) {
    EndDocument(false);
    return Finish(false, ended.error());
  }
  if (*ended == LineEnd::kTooLong) {
    size_t held = line->size() - before;
    EndDocument(false);
    return SkipLongLine(held, skipped);
  }
  if (*ended == LineEnd::kLineFeed) {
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
