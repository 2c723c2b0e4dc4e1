#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "backup/jsondata/document_limit.h"
#include "backup/jsondata/input_file.h"
#include "backup/jsondata/reader.h"
#include "nvjson/byte_source.h"
#include "nvjson/stream_decoder.h"

namespace backup::jsondata {

// ListReader reads a file holding one JSON array and queues each element's
// exact source bytes. Only the element being read is held in memory, so files
// of any size stream through. An element is cut by its brackets and quotes
// alone and checked by the loader that takes it (see JSONReaderBase::Admit):
// the first one that is not JSON ends the read, and no element after it is
// handed on; an element longer than the document limit is passed over without
// being held (its Step logs it and returns it as an error with more = true) and
// reading goes on with the next. Anything but white space after the closing
// bracket fails the read, once the elements before it were handed on. It reads
// the file it is given, opened already (Dataset), and closes it as soon as it
// finishes. Step on one thread only; Next on any.
class ListReader : public JSONReaderBase {
 public:
  static constexpr size_t kDefaultChunk = 64 * 1024;

  // `file` nullptr: the first Step fails with DatasetReadError().
  ListReader(std::unique_ptr<InputFile> file, uint64_t limit_docs, uint64_t skip_docs,
             size_t chunk_size = kDefaultChunk, RecordLimits limits = {})
      : file_(std::move(file)),
        limit_docs_(limit_docs),
        skip_docs_(skip_docs),
        chunk_size_(chunk_size),
        limits_(limits) {}

  StepResult Step() override;
  bool ChecksDocuments() const override { return true; }
  utils::Error CheckDocument(std::string_view document) const override;

 private:
  StepResult Finish(bool more, utils::Error error = {});
  // Finish for a read that ends where the reader is: unless an element handed
  // over failed its check first (then that ends the read), `decoder_error` is
  // logged and the result is (more, error).
  StepResult Conclude(bool more, utils::Error error, utils::Error decoder_error = {});

  std::unique_ptr<InputFile> file_;
  uint64_t limit_docs_;
  uint64_t skip_docs_;
  uint64_t docs_read_ = 0;
  size_t chunk_size_;
  RecordLimits limits_;
  std::unique_ptr<nvjson::ByteSource> source_;
  std::unique_ptr<nvjson::StreamDecoder> decoder_;
};

}  // namespace backup::jsondata
