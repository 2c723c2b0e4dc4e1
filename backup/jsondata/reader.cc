#include "backup/jsondata/reader.h"

#include <chrono>
#include <cstring>
#include <limits>

#include "backup/utils/url.h"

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
  text_.clear();
  docs_.clear();
  unsplit_ = 0;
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

void JSONReaderBase::Flush() {
  if (pending_.empty()) return;
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] {
    return queued_ == 0 || (queued_ + pending_.size() <= kQueueCapacity &&
                            queued_bytes_ + pending_.text_size() <= kQueueBytes);
  });
  queued_ += pending_.size();
  queued_bytes_ += pending_.text_size();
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
  not_empty_.wait_for(lock, 25ms, [&] { return queued_ != 0 || Finished(); });
  return queued_ != 0;
}

std::optional<QueuedItem> JSONReaderBase::Next() {
  for (;;) {
    // The state is read before the queue: every reader queues its last document
    // before it sets kFinished, so "finished and empty" really means drained.
    ReaderState s = state();
    std::unique_lock lock(mu_);
    if (queued_ == 0) {
      if (s == ReaderState::kFinished) return std::nullopt;
      if (!WaitForItems(lock)) continue;
    }
    DocumentBatch& front = batches_.front();
    front.Split();
    size_t i = front_taken_++;
    QueuedItem item{std::string(front.key(i)), std::string(front.bytes(i))};
    --queued_;
    if (front_taken_ == front.size()) {
      queued_bytes_ -= front.text_size();
      Recycle(std::move(front));
      batches_.pop_front();
      front_taken_ = 0;
      not_full_.notify_one();
    }
    return item;
  }
}

bool JSONReaderBase::NextBatch(DocumentBatch* out) {
  for (;;) {
    ReaderState s = state();
    std::unique_lock lock(mu_);
    if (!out->empty() || out->text_capacity() != 0) {
      Recycle(std::move(*out));
      *out = DocumentBatch();
    }
    if (queued_ == 0) {
      if (s == ReaderState::kFinished) return false;
      if (!WaitForItems(lock)) continue;
    }
    DocumentBatch batch = std::move(batches_.front());
    batches_.pop_front();
    size_t taken = front_taken_;
    front_taken_ = 0;
    queued_ -= batch.size() - taken;
    queued_bytes_ -= batch.text_size();
    lock.unlock();
    not_full_.notify_one();
    if (taken == 0) {
      *out = std::move(batch);
      out->Split();
    } else {
      // Next took some of this batch already: hand on the rest.
      for (size_t i = taken; i < batch.size(); ++i) out->Add(batch.bytes(i), batch.key(i));
    }
    return true;
  }
}

std::string InvalidSchemeError::Message() const {
  return "Invalid scheme error for `" + uri_ + "`, expected " + schemes_;
}

utils::Result<std::string> DatasetPath(const std::string& uri) {
  auto parsed = utils::ParseUrl(uri);
  if (!parsed.ok()) return parsed.error();
  if (parsed->scheme != "file") return utils::MakeError<InvalidSchemeError>(uri, "file://");
  return uri.size() < 7 ? std::string() : uri.substr(7);
}

bool LimitReached(uint64_t read, uint64_t limit, uint64_t skip) {
  if (limit == 0) return false;
  uint64_t end = skip > std::numeric_limits<uint64_t>::max() - limit
                     ? std::numeric_limits<uint64_t>::max()
                     : skip + limit;
  return read == end;
}

}  // namespace backup::jsondata
