#include "backup/jsondata/list_reader.h"

#include <string>

#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {
namespace {

// Hands the decoder an InputFile's bytes, so open and read failures read the
// same as the lines reader's.
class InputFileSource : public nvjson::ByteSource {
 public:
  explicit InputFileSource(InputFile* file) : file_(file) {}
  utils::Result<size_t> Read(char* buf, size_t n) override { return file_->Read(buf, n); }

 private:
  InputFile* file_;
};

const utils::Error& ExpectedListError() {
  static const utils::Error& error =
      *new utils::Error(utils::MakeError<InvalidJsonFormatError>(kExpectedList));
  return error;
}

}  // namespace

StepResult ListReader::Finish(bool more, utils::Error error) {
  decoder_.reset();
  source_.reset();
  file_.reset();
  SetState(ReaderState::kFinished);
  return {more, std::move(error)};
}

StepResult ListReader::Conclude(bool more, utils::Error error, utils::Error decoder_error) {
  // An element handed over and found not to be JSON comes before anything the
  // reader met since: the read ends there, as if it had stopped at it.
  if (!Settle()) return Finish(false, ExpectedListError());
  if (decoder_error) nvlog::Error(decoder_error);
  return Finish(more, std::move(error));
}

utils::Error ListReader::CheckDocument(std::string_view document) const {
  return nvjson::Validate(document);
}

StepResult ListReader::Step() {
  switch (state()) {
    case ReaderState::kInitial: {
      if (!file_) return Finish(false, DatasetReadError());
      source_ = std::make_unique<InputFileSource>(file_.get());
      decoder_ = std::make_unique<nvjson::StreamDecoder>(source_.get(), chunk_size_);
      decoder_->LimitValueSize(limits_.max_document, limits_.max_skip);
      SetState(ReaderState::kOpened);
      return {true, {}};
    }
    case ReaderState::kOpened: {
      // The opening token is not inspected: what may follow is the decoder's to judge.
      if (!decoder_->NextToken().ok()) return Finish(false, ExpectedListError());
      SetState(ReaderState::kReading);
      return {true, {}};
    }
    case ReaderState::kReading:
      break;
    case ReaderState::kListEnd: {
      if (!decoder_->NextToken().ok()) return Conclude(false, ExpectedListError());
      // The file ends with the list: what follows would be documents or garbage that
      // no one asked to leave out.
      auto at_end = decoder_->AtEnd();
      if (!at_end.ok()) return Conclude(false, at_end.error());
      if (!*at_end) {
        return Conclude(false, utils::MakeError<InvalidJsonFormatError>(
                                   "data after the end of the list at byte offset " +
                                   std::to_string(decoder_->InputOffset())));
      }
      return Conclude(true, {});
    }
    default:
      return Finish(false);
  }

  if (Rejected()) return Finish(false, ExpectedListError());
  if (LimitReached(docs_read_, limit_docs_, skip_docs_)) {
    if (!Settle()) return Finish(false, ExpectedListError());
    nvlog::Log("Stopping dataset read because limit of %d docs reached", limit_docs_);
    return Finish(false);
  }
  ++docs_read_;
  if (!decoder_->More()) {
    SetState(ReaderState::kListEnd);
    return {true, {}};
  }
  // Elements the run keeps are cut by their brackets alone and checked by the
  // loaders, which decode them anyway; skipped ones are checked here.
  bool skipped = skip_docs_ != 0 && docs_read_ <= skip_docs_;
  auto raw = skipped ? decoder_->NextValue() : decoder_->NextValueUnchecked();
  if (!raw.ok() && raw.error() == nvjson::ErrValueTooLarge()) {
    if (skipped) return {true, {}};  // no document of the run
    // Named only if the read really gets this far.
    if (!Settle()) return Finish(false, ExpectedListError());
    return {true, nvlog::Error(utils::MakeError<RecordTooLargeError>(
                      "element " + std::to_string(docs_read_), decoder_->SkippedValueSize(),
                      limits_.max_document))};
  }
  if (!raw.ok() && raw.error() == nvjson::ErrValueWithoutEnd()) {
    return Conclude(false, utils::MakeError<RecordWithoutEndError>(
                               "element " + std::to_string(docs_read_), limits_.max_skip));
  }
  if (!raw.ok()) return Conclude(false, ExpectedListError(), raw.error());
  if (!skipped) Enqueue(*raw);
  return {true, {}};
}

}  // namespace backup::jsondata
