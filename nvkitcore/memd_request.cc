/*
 * Decides once, through the shared completion flag, whether a request ends by cancellation or by
 * its callback; cancel also takes the request out of whichever queue and connection hold it, and
 * persistent requests may call back repeatedly until cancelled.
 */
#include "nvkitcore/memd_request.h"

#include "nvkitcore/errors.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_op_queue.h"

namespace nvkitcore {

bool MemdQRequest::Cancel() {
  auto self = shared_from_this();
  std::lock_guard lock(processing_lock);
  if (is_completed_.exchange(1) != 0) return false;
  if (auto queue = queued_with.load()) queue->Remove(self);
  if (auto client = waiting_in.load()) client->CancelRequest(self);
  CancelReqTrace(trace, ErrCancelled());
  return true;
}

bool MemdQRequest::TryCallback(const std::shared_ptr<MemdQResponse>& response,
                               const backup::utils::Error& err) {
  if (persistent) {
    if (is_completed_.load() != 0) return false;
  } else {
    std::uint32_t expected = 0;
    if (!is_completed_.compare_exchange_strong(expected, 1)) return false;
  }
  if (callback) callback(response, shared_from_this(), err);
  return true;
}

}  // namespace nvkitcore
