#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// documents. The driving thread hands documents over in batches of up to 64,
// so loaders and reader meet on the queue's lock once per batch rather than
// once per document; a batch is handed over when full and whenever the reader
// finishes. Next never blocks for long: with nothing queued it waits up to
// 25 ms for a document, then looks at the state again.
class JSONReaderBase : public JSONReader {
 public:
  static constexpr size_t kQueueCapacity = 10000;
  static constexpr size_t kBatchSize = 64;

  bool Finished() const override { return state() == ReaderState::kFinished; }
  std::optional<QueuedItem> Next() override;
  // Like Next, but takes up to a whole batch at once into `out` (cleared
  // first); false once the reader is finished and drained.
  bool NextBatch(std::vector<QueuedItem>* out);

  ReaderState state() const {
    return static_cast<ReaderState>(state_.load(std::memory_order_acquire));
  }

 protected:
  // Hands over what is pending first when finishing, so that no document is
  // still held back once the state reads kFinished.
  void SetState(ReaderState s);
  // Waits while the queue is full. Driving thread only.
  void Enqueue(QueuedItem item);

 private:
  void Flush();
  // Waits up to 25 ms for a batch; true when one is queued.
  bool WaitForItems(std::unique_lock<std::mutex>& lock);

  std::atomic<uint32_t> state_{static_cast<uint32_t>(ReaderState::kInitial)};
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::vector<QueuedItem>> batches_;  // guarded by mu_
  size_t front_taken_ = 0;                       // items taken from batches_.front()
  size_t queued_ = 0;                            // items in batches_ not yet taken
  std::vector<QueuedItem> pending_;              // driving thread only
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
