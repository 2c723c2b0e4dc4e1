#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup/jsondata/buffered_reader.h"
#include "backup/jsondata/input_file.h"
#include "backup/jsondata/reader.h"

namespace backup::jsondata {

// LinesReader reads a file of one JSON document per line. Each queued item's
// bytes are the line exactly as read, line ending included. The file is opened
// by the first Step and closed as soon as the reader finishes. Step on one
// thread only; Next on any.
class LinesReader : public JSONReaderBase {
 public:
  LinesReader(std::string uri, uint64_t limit_docs, uint64_t skip_docs,
              size_t buffer_size = BufferedReader::kDefaultSize)
      : uri_(std::move(uri)),
        limit_docs_(limit_docs),
        skip_docs_(skip_docs),
        buffer_size_(buffer_size) {}

  StepResult Step() override;

 private:
  StepResult Finish(bool more, utils::Error error = {});

  std::string uri_;
  uint64_t limit_docs_;
  uint64_t skip_docs_;
  uint64_t docs_read_ = 0;
  size_t buffer_size_;
  std::unique_ptr<InputFile> file_;
  std::unique_ptr<BufferedReader> reader_;
};

}  // namespace backup::jsondata
