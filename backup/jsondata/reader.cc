#include "backup/jsondata/reader.h"

#include <chrono>
#include <limits>

#include "backup/utils/url.h"

namespace backup::jsondata {

void JSONReaderBase::SetState(ReaderState s) {
  if (s == ReaderState::kFinished) Flush();
  state_.exchange(static_cast<uint32_t>(s), std::memory_order_acq_rel);
}

void JSONReaderBase::Enqueue(QueuedItem item) {
  if (pending_.capacity() == 0) pending_.reserve(kBatchSize);
  pending_.push_back(std::move(item));
  if (pending_.size() >= kBatchSize) Flush();
}

void JSONReaderBase::Flush() {
  if (pending_.empty()) return;
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return queued_ == 0 || queued_ + pending_.size() <= kQueueCapacity; });
  queued_ += pending_.size();
  batches_.push_back(std::move(pending_));
  pending_ = std::vector<QueuedItem>();
  lock.unlock();
  not_empty_.notify_one();
}

bool JSONReaderBase::WaitForItems(std::unique_lock<std::mutex>& lock) {
  using namespace std::chrono_literals;
  return not_empty_.wait_for(lock, 25ms, [&] { return queued_ != 0; });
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
    std::vector<QueuedItem>& front = batches_.front();
    QueuedItem item = std::move(front[front_taken_++]);
    --queued_;
    if (front_taken_ == front.size()) {
      batches_.pop_front();
      front_taken_ = 0;
      not_full_.notify_one();
    }
    return item;
  }
}

bool JSONReaderBase::NextBatch(std::vector<QueuedItem>* out) {
  out->clear();
  for (;;) {
    ReaderState s = state();
    std::unique_lock lock(mu_);
    if (queued_ == 0) {
      if (s == ReaderState::kFinished) return false;
      if (!WaitForItems(lock)) continue;
    }
    std::vector<QueuedItem> batch = std::move(batches_.front());
    batches_.pop_front();
    size_t taken = front_taken_;
    front_taken_ = 0;
    queued_ -= batch.size() - taken;
    lock.unlock();
    not_full_.notify_one();
    if (taken == 0) {
      *out = std::move(batch);
    } else {
      out->assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(taken)),
                  std::make_move_iterator(batch.end()));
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
