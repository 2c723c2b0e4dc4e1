#include "backup/jsondata/reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "nvlog/nvlog.h"

namespace backup::jsondata {

namespace {

// Emptied batches kept for reuse, and the largest buffer worth keeping: a batch
// that once carried a huge document gives its memory back.
constexpr size_t kMaxSpares = 64;
constexpr size_t kMaxSpareBytes = 1 << 20;

}  // namespace

void DocumentBatch::Add(std::string_view bytes, std::string_view key) {
  Split();
  size_t key_begin = text_.size();
  text_.append(key);
  size_t begin = text_.size();
  text_.append(bytes);
  docs_.push_back(Doc{key_begin, begin, text_.size()});
}

std::string* DocumentBatch::Open() {
  // Lines closed before stay lines: what is appended now is not one of them.
  Split();
  open_begin_ = text_.size();
  return &text_;
}

void DocumentBatch::Close(bool keep) {
  if (keep) {
    docs_.push_back(Doc{open_begin_, open_begin_, text_.size()});
  } else {
    text_.resize(open_begin_);
  }
}

void DocumentBatch::CloseLines(size_t count) { unsplit_ += count; }

void DocumentBatch::Split() {
  if (unsplit_ == 0) return;
  docs_.reserve(docs_.size() + unsplit_);
  const char* text = text_.data();
  const size_t end = text_.size();
  size_t pos = docs_.empty() ? 0 : docs_.back().end;
  while (pos < end) {
    const void* nl = std::memchr(text + pos, '\n', end - pos);
    size_t stop =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text) + 1 : end;
    docs_.push_back(Doc{pos, pos, stop});
    pos = stop;
  }
  unsplit_ = 0;
}

void DocumentBatch::Clear() {
  share_.Reset();
  text_.clear();
  docs_.clear();
  unsplit_ = 0;
  seq_ = 0;
  admitted_ = false;
}

void JSONReaderBase::SetState(ReaderState s) {
  if (s == ReaderState::kFinished) Flush();
  state_.exchange(static_cast<uint32_t>(s), std::memory_order_acq_rel);
  if (s == ReaderState::kFinished) {
    // Loaders waiting for a document learn at once that none will come.
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
  }
}

void JSONReaderBase::Enqueue(std::string_view bytes, std::string_view key) {
  pending_.Add(bytes, key);
  FlushIfFull();
}

void JSONReaderBase::EndDocument(bool keep) {
  pending_.Close(keep);
  if (keep) FlushIfFull();
}

void JSONReaderBase::EndLines(size_t count) {
  pending_.CloseLines(count);
  Flush();
}

void JSONReaderBase::FlushIfFull() {
  if (pending_.size() >= batch_limits_.docs || pending_.text_size() >= batch_limits_.bytes) {
    Flush();
  }
}

void JSONReaderBase::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  waiter_.Stop();
  not_empty_.notify_all();
}

void JSONReaderBase::Flush() {
  if (pending_.empty()) return;
  // Paid for before anyone else sees it: while the documents read and not yet answered
  // fill the budget, the reading waits here.
  utils::ReadAheadBudget::Share share =
      budget_->Take(pending_.text_size(), pending_.size(), waiter_);
  std::unique_lock lock(mu_);
  if (stopped_ || !share) {
    lock.unlock();
    pending_.Clear();
    return;
  }
  pending_.set_share(std::move(share));
  queued_ += pending_.size();
  pending_.set_seq(next_seq_++);
  batches_.push_back(std::move(pending_));
  if (spares_.empty()) {
    pending_ = DocumentBatch();
  } else {
    pending_ = std::move(spares_.back());
    spares_.pop_back();
  }
  lock.unlock();
  not_empty_.notify_one();
}

void JSONReaderBase::Recycle(DocumentBatch batch) {
  if (spares_.size() >= kMaxSpares || batch.text_capacity() > kMaxSpareBytes) return;
  batch.Clear();
  spares_.push_back(std::move(batch));
}

bool JSONReaderBase::WaitForItems(std::unique_lock<std::mutex>& lock) {
  using namespace std::chrono_literals;
  not_empty_.wait_for(lock, 25ms, [&] { return queued_ != 0 || stopped_ || Finished(); });
  return queued_ != 0;
}

std::optional<QueuedItem> JSONReaderBase::Next() {
  for (;;) {
    // The state is read before the queue: every reader queues its last document
    // before it sets kFinished, so "finished and empty" really means drained.
    ReaderState s = state();
    std::unique_lock lock(mu_);
    DropEmptyFront();
    if (queued_ == 0) {
      if (s == ReaderState::kFinished || stopped_) return std::nullopt;
      if (!WaitForItems(lock)) continue;
      DropEmptyFront();
    }
    DocumentBatch& front = batches_.front();
    if (!front.admitted()) {
      AdmitQueued(&front);
      continue;
    }
    size_t i = front_taken_++;
    QueuedItem item{std::string(front.key(i)), std::string(front.bytes(i))};
    --queued_;
    if (front_taken_ == front.size()) {
      Recycle(std::move(front));
      batches_.pop_front();
      front_taken_ = 0;
    }
    return item;
  }
}

bool JSONReaderBase::NextBatch(DocumentBatch* out) {
  if (!TakeBatch(out)) return false;
  if (!out->admitted()) {
    size_t first_invalid = out->size();
    utils::Error why;
    for (size_t i = 0; i < out->size() && ChecksDocuments(); ++i) {
      if (utils::Error e = CheckDocument(out->bytes(i))) {
        first_invalid = i;
        why = std::move(e);
        break;
      }
    }
    Admit(out, first_invalid, why);
  }
  return true;
}

bool JSONReaderBase::TakeBatch(DocumentBatch* out) {
  // What is left of the last batch's share goes back before this loader waits for
  // the next one, and outside the queue's lock.
  out->ReleaseShare();
  for (;;) {
    ReaderState s = state();
    std::unique_lock lock(mu_);
    if (!out->empty() || out->text_capacity() != 0) {
      Recycle(std::move(*out));
      *out = DocumentBatch();
    }
    DropEmptyFront();
    if (queued_ == 0) {
      if (s == ReaderState::kFinished || stopped_) return false;
      if (!WaitForItems(lock)) continue;
      DropEmptyFront();
    }
    DocumentBatch batch = std::move(batches_.front());
    batches_.pop_front();
    size_t taken = front_taken_;
    front_taken_ = 0;
    queued_ -= batch.size() - taken;
    lock.unlock();
    if (taken == 0) {
      *out = std::move(batch);
      out->Split();
    } else {
      // Next took some of this batch already, after letting it through: hand
      // on the rest, with what is left of the share.
      for (size_t i = taken; i < batch.size(); ++i) out->Add(batch.bytes(i), batch.key(i));
      out->set_share(batch.TakeShare());
      out->set_admitted();
    }
    return true;
  }
}

bool JSONReaderBase::TryAdmit(DocumentBatch* batch, size_t first_invalid, const utils::Error& why) {
  if (batch->admitted()) return true;
  if (!ChecksDocuments()) {
    batch->set_admitted();
    return true;
  }
  {
    std::lock_guard lock(admit_mu_);
    if (admit_next_ != batch->seq()) return false;
    size_t keep = rejected_ ? 0 : std::min(first_invalid, batch->size());
    if (!rejected_ && first_invalid < batch->size()) {
      rejected_ = true;
      nvlog::Error(why);
    }
    ++admit_next_;
    batch->Truncate(keep);
    batch->set_admitted();
  }
  admitted_.notify_all();
  return true;
}

size_t JSONReaderBase::Admit(DocumentBatch* batch, size_t first_invalid, const utils::Error& why) {
  if (ChecksDocuments() && !batch->admitted()) {
    std::unique_lock lock(admit_mu_);
    admitted_.wait(lock, [&] { return admit_next_ == batch->seq(); });
  }
  TryAdmit(batch, first_invalid, why);
  return batch->size();
}

void JSONReaderBase::AdmitQueued(DocumentBatch* batch) {
  if (batch->admitted()) return;
  // Not taken yet, so nothing of it was: what the check drops leaves the queue.
  batch->Split();
  size_t before = batch->size();
  size_t first_invalid = before;
  utils::Error why;
  for (size_t i = 0; i < before && ChecksDocuments(); ++i) {
    if (utils::Error e = CheckDocument(batch->bytes(i))) {
      first_invalid = i;
      why = std::move(e);
      break;
    }
  }
  queued_ -= before - Admit(batch, first_invalid, why);
}

void JSONReaderBase::DropEmptyFront() {
  while (front_taken_ == 0 && !batches_.empty() && batches_.front().empty()) {
    Recycle(std::move(batches_.front()));
    batches_.pop_front();
  }
}

bool JSONReaderBase::Settle() {
  Flush();
  if (!ChecksDocuments()) return true;
  {
    // Batches still queued are checked here, in order; those taken already are
    // their loaders' to check, which needs no lock of the queue.
    std::lock_guard lock(mu_);
    for (DocumentBatch& batch : batches_) AdmitQueued(&batch);
  }
  std::unique_lock lock(admit_mu_);
  admitted_.wait(lock, [&] { return admit_next_ == next_seq_; });
  return !rejected_;
}

bool JSONReaderBase::Rejected() const {
  std::lock_guard lock(admit_mu_);
  return rejected_;
}

bool LimitReached(uint64_t read, uint64_t limit, uint64_t skip) {
  if (limit == 0) return false;
  uint64_t end = skip > std::numeric_limits<uint64_t>::max() - limit
                     ? std::numeric_limits<uint64_t>::max()
                     : skip + limit;
  return read == end;
}

}  // namespace backup::jsondata
