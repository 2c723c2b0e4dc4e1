#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/utils/error.h"

namespace backup::jsondata {

// The largest record any reader hands on as a document: the largest value the
// cluster stores (20 MiB) plus room for what a record carries that the stored
// value may not (a line ending, blanks around a list element, CSV quoting). A
// longer record is dropped by its reader without being held whole, so memory
// stays bounded whatever the input.
inline constexpr size_t kMaxDocumentSize = (size_t{20} << 20) + (size_t{1} << 20);

// How far a reader reads on through one oversized record looking for its end
// before it gives the whole input up: a lines file without a line feed (a
// device, a stream of zeros) or a quote that never closes ends the read here
// instead of never.
inline constexpr uint64_t kMaxRecordSkip = uint64_t{4} << 30;

// The two bounds a reader applies; tests make them small.
struct RecordLimits {
  size_t max_document = kMaxDocumentSize;
  uint64_t max_skip = kMaxRecordSkip;
};

// A record longer than the document limit, named as its reader knows it ("line
// 12", "element 3", "entry docs/a.json"). `size` is its length in bytes, or
// what was read of it when `partial` (the reader stopped short of its end, so
// its length is not known).
class RecordTooLargeError : public utils::ErrorObject {
 public:
  RecordTooLargeError(std::string record, uint64_t size, size_t limit, bool partial = false)
      : record_(std::move(record)), size_(size), limit_(limit), partial_(partial) {}
  std::string Message() const override;
  const std::string& record() const { return record_; }
  uint64_t size() const { return size_; }

 private:
  std::string record_;
  uint64_t size_;
  size_t limit_;
  bool partial_;
};

// A record whose end a reader could not find within kMaxRecordSkip bytes.
class RecordWithoutEndError : public utils::ErrorObject {
 public:
  RecordWithoutEndError(std::string record, uint64_t read)
      : record_(std::move(record)), read_(read) {}
  std::string Message() const override;

 private:
  std::string record_;
  uint64_t read_;
};

}  // namespace backup::jsondata
