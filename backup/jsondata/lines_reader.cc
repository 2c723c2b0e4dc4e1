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
      if (!file_) return Finish(false, DatasetReadError());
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
  // One step reads a chunk of whole lines straight into the queue. The lines
  // are counted here, for skip, limit and the line numbers in the log, but
  // become documents only on the loader that takes the chunk.
  std::string* text = StartLines();
  const size_t chunk_begin = text->size();
  size_t lines = 0;
  while (!LinesFull(lines, text->size() - chunk_begin) &&
         !LimitReached(docs_read_, limit_docs_, skip_docs_)) {
    ++docs_read_;
    const bool skipped = skip_docs_ != 0 && docs_read_ <= skip_docs_;
    const size_t before = text->size();
    auto ended = reader_->ReadLine(text, limits_.max_document);
    if (!ended.ok()) {
      text->resize(before);
      EndLines(lines);
      return Finish(false, ended.error());
    }
    if (*ended == LineEnd::kTooLong) {
      size_t held = text->size() - before;
      text->resize(before);
      EndLines(lines);
      return SkipLongLine(held, skipped);
    }
    const bool empty = text->size() == before;
    if (skipped || empty) {
      text->resize(before);
    } else {
      ++lines;
    }
    if (*ended == LineEnd::kEndOfFile) {
      // A last line without its line feed still counts; an empty rest is none.
      EndLines(lines);
      return Finish(!empty);
    }
  }
  EndLines(lines);
  return {true, {}};
}

}  // namespace backup::jsondata
