#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup/jsondata/buffered_reader.h"
#include "backup/jsondata/document_limit.h"
#include "backup/jsondata/input_file.h"
#include "backup/jsondata/reader.h"

namespace backup::jsondata {

// LinesReader reads a file of one JSON document per line. Each queued item's
// bytes are the line exactly as read, line ending included. A step hands the
// loaders a chunk of whole lines, which they split themselves. A line longer
// than the document limit is passed over without being held: its Step logs it and
// returns it as an error with more = true (unless it is among the skipped
// lines), and reading goes on with the next line. It reads the file it is given, opened
// already (Dataset), and closes it as soon as it finishes. Step on one thread only; Next
// on any.
class LinesReader : public JSONReaderBase {
 public:
  // The file is read this many bytes at a time.
  static constexpr size_t kDefaultBuffer = 64 * 1024;

  // `file` nullptr: the first Step fails with DatasetReadError().
  LinesReader(std::unique_ptr<InputFile> file, uint64_t limit_docs, uint64_t skip_docs,
              size_t buffer_size = kDefaultBuffer, RecordLimits limits = {})
      : file_(std::move(file)),
        limit_docs_(limit_docs),
        skip_docs_(skip_docs),
        buffer_size_(buffer_size),
        limits_(limits) {}

  StepResult Step() override;

 private:
  StepResult Finish(bool more, utils::Error error = {});
  // Passes over the rest of the line read so far, `held` bytes of it; an
  // error unless the line is one of those skipped.
  StepResult SkipLongLine(size_t held, bool skipped_doc);

  std::unique_ptr<InputFile> file_;
  uint64_t limit_docs_;
  uint64_t skip_docs_;
  uint64_t docs_read_ = 0;
  size_t buffer_size_;
  RecordLimits limits_;
  std::unique_ptr<BufferedReader> reader_;
};

}  // namespace backup::jsondata
