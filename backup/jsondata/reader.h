#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backup/utils/blocking_queue.h"
#include "backup/utils/error.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// Where a reader is in its input. Written by the driving thread, read by the
// loader threads.
enum class ReaderState : uint32_t {
  kInitial = 0,  // nothing opened
  kOpened = 1,   // list reader: file open, opening token not read
  kReading = 2,
  kListEnd = 3,  // list reader: no element left, closing token not read
  kFinished = 4,
};

// One document in transit from a reader to a loader thread. `key` is empty
// unless the reader knows it (sample sets key documents by file name);
// `bytes` is the document's raw JSON text exactly as read.
struct QueuedItem {
  std::string key;
  std::string bytes;
};

// What one Step did: more = false ends the driving loop.
struct StepResult {
  bool more = false;
  utils::Error error;
};

// A reader: one thread drives Step until it returns more = false, while any
// number of loader threads take documents with Next.
class JSONReader {
 public:
  virtual ~JSONReader() = default;
  virtual bool Finished() const = 0;
  // The next document, or nullopt once the reader is finished and drained.
  virtual std::optional<QueuedItem> Next() = 0;
  virtual StepResult Step() = 0;
};

// The shared half of every reader: its state and its bounded queue of 10000
// documents. Next never blocks for long: with nothing queued it waits up to
// 25 ms for a document, then looks at the state again.
class JSONReaderBase : public JSONReader {
 public:
  static constexpr size_t kQueueCapacity = 10000;

  bool Finished() const override { return state() == ReaderState::kFinished; }
  std::optional<QueuedItem> Next() override;

  ReaderState state() const {
    return static_cast<ReaderState>(state_.load(std::memory_order_acquire));
  }

 protected:
  void SetState(ReaderState s) {
    state_.exchange(static_cast<uint32_t>(s), std::memory_order_acq_rel);
  }
  // Waits while the queue is full.
  void Enqueue(QueuedItem item) { queue_.Push(std::move(item)); }

 private:
  std::atomic<uint32_t> state_{static_cast<uint32_t>(ReaderState::kInitial)};
  utils::BlockingQueue<QueuedItem> queue_{kQueueCapacity};
};

// "Invalid scheme error for `%s`, expected %s".
class InvalidSchemeError : public utils::ErrorObject {
 public:
  InvalidSchemeError(std::string uri, std::string schemes)
      : uri_(std::move(uri)), schemes_(std::move(schemes)) {}
  std::string Message() const override;
  const std::string& uri() const { return uri_; }

 private:
  std::string uri_;
  std::string schemes_;
};

// "Input JSON is invalid, %s".
class InvalidJsonFormatError : public utils::ErrorObject {
 public:
  explicit InvalidJsonFormatError(std::string reason) : reason_(std::move(reason)) {}
  std::string Message() const override { return "Input JSON is invalid, " + reason_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

inline constexpr const char* kExpectedList = "expected a JSON list of objects";

// The file path of a dataset URI: the URI must parse and its scheme must be
// file (any case); the path is the URI without its first seven characters.
utils::Result<std::string> DatasetPath(const std::string& uri);

// Whether the reader has consumed `read` documents of `limit` after `skip`
// skipped ones. A limit of 0 means none; the sum saturates so that a huge skip
// never wraps around into an immediate stop.
bool LimitReached(uint64_t read, uint64_t limit, uint64_t skip);

}  // namespace backup::jsondata
