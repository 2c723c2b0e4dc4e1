#include "backup/jsondata/sample_docs_reader.h"

#include "nvlog/nvlog.h"

namespace backup::jsondata {

std::string SampleDocumentKey(const std::string& path) {
  std::string name = LastPathElement(path);
  if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0)
    name.resize(name.size() - 5);
  return name;
}

StepResult SampleDocsReader::Step() {
  switch (state()) {
    case ReaderState::kInitial:
      SetState(ReaderState::kReading);
      return {true, {}};
    case ReaderState::kReading:
      break;
    default:
      return {false, {}};
  }
  if (!sample_->HasDocsPath || files_read_ >= sample_->Files.size()) {
    SetState(ReaderState::kFinished);
    return {false, {}};
  }
  if (LimitReached(docs_read_, limit_docs_, skip_docs_)) {
    nvlog::Log("Stopping dataset read because limit of %d docs reached", limit_docs_);
    SetState(ReaderState::kFinished);
    return {false, {}};
  }
  const SamplesFile& file = *sample_->Files[files_read_++];
  if (!sample_->InDocs(file)) return {true, {}};
  if (file.IsDir()) {
    // A folder whose files cannot be read as listed loses them: said once,
    // it fails the run once the rest are loaded.
    if (utils::Error e = file.Enter()) return Failed(e);
    return {true, {}};
  }
  ++docs_read_;
  // A skipped document is not read at all.
  if (skip_docs_ != 0 && docs_read_ <= skip_docs_) return {true, {}};
  auto content = file.ReadFile();
  if (!content.ok()) {
    // The entry is passed over and the run fails once the rest are loaded.
    if (content.error().As<NotRegularFileError>() != nullptr) {
      nvlog::Warnf("%s, skipping it", content.error().Message());
      return {true, content.error()};
    }
    return Failed(content.error());
  }
  Enqueue(*content, SampleDocumentKey(file.Path()));
  return {true, {}};
}

StepResult SampleDocsReader::Failed(const utils::Error& error) {
  // Everything beneath a folder that is not read fails with its error: the
  // listing goes depth first, so they follow it, and it is said once.
  if (const auto* folder = error.As<FolderNotReadError>()) {
    if (folder->folder() == unread_folder_) return {true, {}};
    unread_folder_ = folder->folder();
  }
  return {true, nvlog::Error(error)};
}

}  // namespace backup::jsondata
