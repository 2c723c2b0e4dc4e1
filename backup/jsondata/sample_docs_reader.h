#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup/jsondata/reader.h"
#include "backup/jsondata/samples.h"

namespace backup::jsondata {

// SampleDocsReader queues every file of a sample set's documents directory,
// keyed by its file name (".json" removed). An entry that cannot be read (too
// large, not a regular file, an I/O error), and a folder there whose files
// cannot be read as they were listed (it could not be opened or listed, or
// is no longer the folder listed), is logged and returned by its Step with
// more = true: it is passed over and fails the run once the rest are loaded;
// a folder's files are then not read, and not named one by one. It reads the
// listing it is given, which must outlive it; the importer closes the
// listing. Step on one thread, Next on any.
class SampleDocsReader : public JSONReaderBase {
 public:
  SampleDocsReader(std::shared_ptr<const SamplesReader> sample, uint64_t limit_docs,
                   uint64_t skip_docs)
      : sample_(std::move(sample)), limit_docs_(limit_docs), skip_docs_(skip_docs) {}

  StepResult Step() override;

 private:
  // Logs `error` of the entry just come to and returns it to be passed over;
  // one of a folder whose error was said already is passed over quietly.
  StepResult Failed(const utils::Error& error);

  std::shared_ptr<const SamplesReader> sample_;
  uint64_t limit_docs_;
  uint64_t skip_docs_;
  uint64_t files_read_ = 0;
  uint64_t docs_read_ = 0;
  // The folder whose FolderNotReadError was said last.
  std::string unread_folder_;
};

// The key of a sample document: the path's last element without a ".json" extension.
std::string SampleDocumentKey(const std::string& path);

}  // namespace backup::jsondata
