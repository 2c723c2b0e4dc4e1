#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/jsondata/import_budget.h"
#include "backup/utils/error.h"
#include "backup/utils/read_ahead_budget.h"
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

// DocumentBatch carries documents from the driving thread to a loader in one
// go: their bytes (and keys, when the reader knows them) lie side by side in
// one buffer, so a batch costs one allocation however many documents it holds
// and, recycled, none at all. The lines reader appends whole lines without
// marking where each ends; Split finds the ends, on the loader that took the
// batch, so the driving thread never builds a document of its own. A batch
// handed on carries the budget share its documents were paid with; each document
// takes its part of it along (ShareOf), and what is left goes back when the batch
// is cleared. One thread at a time.
class DocumentBatch {
 public:
  size_t size() const { return docs_.size() + unsplit_; }
  bool empty() const { return size() == 0; }
  // key and bytes need the batch split.
  std::string_view key(size_t i) const {
    return std::string_view(text_).substr(docs_[i].key_begin, docs_[i].begin - docs_[i].key_begin);
  }
  std::string_view bytes(size_t i) const {
    return std::string_view(text_).substr(docs_[i].begin, docs_[i].end - docs_[i].begin);
  }
  // Bytes held, keys included.
  size_t text_size() const { return text_.size(); }
  size_t text_capacity() const { return text_.capacity(); }

  void Add(std::string_view bytes, std::string_view key = {});
  // For readers that read straight into the batch: append the document's bytes
  // to *Open(), then Close(true) to keep them as a document without a key, or
  // Close(false) to drop them.
  std::string* Open();
  void Close(bool keep);
  // For the lines reader: `count` whole lines were appended to *Open(), each
  // ending with a line feed but perhaps the last (the end of the input). They
  // become documents when Split.
  void CloseLines(size_t count);
  // Makes a document of every line closed with CloseLines.
  void Split();
  // Keeps the first `n` documents only (their text stays until Clear). Split first.
  void Truncate(size_t n) { docs_.resize(n); }
  void Clear();

  // The share the batch's documents were paid with.
  void set_share(utils::ReadAheadBudget::Share share) { share_ = std::move(share); }
  // Document `i`'s part of the batch's share (its bytes, key included, and one document),
  // for it to carry on; once per document. Split first.
  utils::ReadAheadBudget::Share ShareOf(size_t i) {
    return share_.Split(docs_[i].end - docs_[i].key_begin, 1);
  }
  // What is left of the batch's share, leaving it none.
  utils::ReadAheadBudget::Share TakeShare() { return std::move(share_); }
  // Gives back what is left of the batch's share now.
  void ReleaseShare() { share_.Reset(); }

  // The batch's place in the order documents were read, and whether its
  // documents were let through (JSONReaderBase::Admit).
  uint64_t seq() const { return seq_; }
  bool admitted() const { return admitted_; }
  void set_seq(uint64_t seq) { seq_ = seq; }
  void set_admitted() { admitted_ = true; }

 private:
  struct Doc {
    size_t key_begin;
    size_t begin;
    size_t end;
  };
  std::string text_;
  std::vector<Doc> docs_;
  size_t unsplit_ = 0;  // lines after the last document of docs_
  size_t open_begin_ = 0;
  uint64_t seq_ = 0;
  bool admitted_ = false;
  utils::ReadAheadBudget::Share share_;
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

// The shared half of every reader: its state and its queue. Every batch is paid
// for with a share of the import's budget before it is queued (the driving thread
// waits for room there, in line), so the budget bounds what is queued, in the
// loaders' hands and written but not answered yet, all together. The driving
// thread hands documents over in batches of up to 64 (fewer when they are large),
// or, for the lines reader, in chunks of up to 1000 whole lines that the loaders
// split themselves, so loaders and reader meet on the queue's lock once per batch
// rather than once per document; a batch is handed over when full and whenever
// the reader finishes. Loaders give their emptied batches back for the reader to
// fill again, so documents cross threads without an allocation of their own. Next
// never blocks for long: with nothing queued it waits up to 25 ms for a document,
// then looks at the state again.
class JSONReaderBase : public JSONReader {
 public:
  static constexpr size_t kBatchSize = 64;
  // A batch is handed over once it holds this many bytes, whatever its count.
  static constexpr size_t kBatchBytes = 256 * 1024;
  static constexpr size_t kChunkLines = 1000;

  // How much a batch or chunk holds before it is handed over: the constants
  // above, smaller in tests. Set before the first Step.
  struct BatchLimits {
    size_t docs = kBatchSize;
    size_t lines = kChunkLines;
    size_t bytes = kBatchBytes;
  };
  void set_batch_limits(BatchLimits limits) { batch_limits_ = limits; }
  // The budget the documents are paid from, borrowed: the import job's. Set before the
  // first Step; without one, the reader has its own of the import's capacities.
  void set_budget(utils::ReadAheadBudget* budget) { budget_ = budget; }

  bool Finished() const override { return state() == ReaderState::kFinished; }
  std::optional<QueuedItem> Next() override;
  // Like Next, but takes up to a whole batch at once into `out`, whose previous
  // content is dropped and its buffer given back to the reader; false once the
  // reader is finished and drained.
  bool NextBatch(DocumentBatch* out);

  // Readers that cut their documents without checking them (the list reader
  // finds an element's end by its brackets alone) leave the check to whoever
  // takes them, and no document after the first that fails it may be handed on,
  // as if the reader had stopped there. CheckDocument is that check, on any
  // thread; the base's is none.
  virtual bool ChecksDocuments() const { return false; }
  virtual utils::Error CheckDocument(std::string_view) const { return {}; }
  // For a loader that checks documents itself as it decodes them: NextBatch
  // without the check. Every batch taken must then be let through once, by
  // Admit or TryAdmit.
  bool TakeBatch(DocumentBatch* out);
  // Lets the documents of `batch` through in the order they were read: keeps
  // its first `first_invalid` documents, or none once an earlier one failed
  // the check; the first failure (`why`) is logged. Only the batch whose turn
  // it is goes through: TryAdmit says false for any other, Admit waits for
  // every batch read before it to go through first. A batch let through
  // already stays as it is. Admit returns how many documents remain.
  bool TryAdmit(DocumentBatch* batch, size_t first_invalid, const utils::Error& why);
  size_t Admit(DocumentBatch* batch, size_t first_invalid, const utils::Error& why);

  ReaderState state() const {
    return static_cast<ReaderState>(state_.load(std::memory_order_acquire));
  }

  // Stops the reading short, once nothing read is wanted any more: the driving thread
  // hands nothing more over (a hand-over waiting for room in the budget drops its
  // documents at once), and loaders take what is queued, then nothing. Any thread.
  void Stop();

 protected:
  // Hands over what is pending first when finishing, so that no document is
  // still held back once the state reads kFinished.
  void SetState(ReaderState s);
  // Queues one document; waits while the budget is full. Driving thread only.
  void Enqueue(std::string_view bytes, std::string_view key = {});
  // Reading straight into the queue: append the document to *StartDocument(),
  // then EndDocument(true) queues it (waiting while the budget is full) and
  // EndDocument(false) drops it. Driving thread only.
  std::string* StartDocument() { return pending_.Open(); }
  void EndDocument(bool keep);
  // Reading whole lines straight into the queue: append complete lines to
  // *StartLines() while !LinesFull(); EndLines(count) hands them on, waiting
  // while the budget is full. Driving thread only.
  std::string* StartLines() { return pending_.Open(); }
  bool LinesFull(size_t count, size_t bytes) const {
    return count >= batch_limits_.lines || bytes >= batch_limits_.bytes;
  }
  void EndLines(size_t count);
  // Hands over what is pending and waits until every document handed over was
  // checked (checking those still queued itself); false when one failed, so
  // that the read ends as it would have there. Driving thread only.
  bool Settle();
  // Whether a document handed over failed the check.
  bool Rejected() const;

 private:
  void FlushIfFull();
  void Flush();
  // Waits up to 25 ms for a batch, or until the reader finishes; true when one
  // is queued.
  bool WaitForItems(std::unique_lock<std::mutex>& lock);
  // Keeps an emptied batch for the driving thread to fill again. Holds mu_.
  void Recycle(DocumentBatch batch);
  // Checks and lets through a batch that is still queued. Holds mu_.
  void AdmitQueued(DocumentBatch* batch);
  // Drops queued batches left without documents from the front. Holds mu_.
  void DropEmptyFront();

  std::atomic<uint32_t> state_{static_cast<uint32_t>(ReaderState::kInitial)};
  utils::ReadAheadBudget own_budget_{ImportBudgetLimits::kBytes, ImportBudgetLimits::kDocuments};
  utils::ReadAheadBudget* budget_ = &own_budget_;
  // The driving thread's place in the budget's line; stopped by Stop.
  utils::ReadAheadBudget::Waiter waiter_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<DocumentBatch> batches_;  // guarded by mu_
  size_t front_taken_ = 0;             // documents taken from batches_.front()
  size_t queued_ = 0;                  // documents in batches_ not yet taken
  std::vector<DocumentBatch> spares_;  // guarded by mu_
  bool stopped_ = false;               // guarded by mu_
  DocumentBatch pending_;              // driving thread only
  BatchLimits batch_limits_;
  uint64_t next_seq_ = 0;  // driving thread only

  mutable std::mutex admit_mu_;
  std::condition_variable admitted_;
  uint64_t admit_next_ = 0;  // the seq of the next batch to let through
  bool rejected_ = false;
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

// Whether the reader has consumed `read` documents of `limit` after `skip`
// skipped ones. A limit of 0 means none; the sum saturates so that a huge skip
// never wraps around into an immediate stop.
bool LimitReached(uint64_t read, uint64_t limit, uint64_t skip);

}  // namespace backup::jsondata
