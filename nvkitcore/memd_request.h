#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backup/utils/error.h"
#include "backup/utils/read_ahead_budget.h"
#include "nvkitcore/memd_packet.h"
#include "nvkitcore/pending_op.h"
#include "nvkitcore/tracing.h"

namespace nvkitcore {

class MemdClient;
class MemdOpQueue;
class MemdQRequest;

// AtomicOwnerRef names the owner (queue or connection client) that currently holds a
// request. It keeps only a weak reference: an owner holds its requests, never the other
// way round, so an abandoned queue cannot keep itself alive through them; an owner that is
// gone counts as none. An owner claims a request before it lists it and releases it by
// its own address, which needs no strong reference: only the owner that claimed a request
// lists it, so an owner that releases a request is the one it names (a claim replaces a
// gone owner, whose address a new one may have taken). A tiny lock per holder keeps it
// simple and visible to ThreadSanitizer; no reference count of the owner changes but its
// weak count, once on the claim and once on the release.
template <class T>
class AtomicOwnerRef {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return ref_.lock();
  }
  // Makes `owner` (alive, held by shared_ptr) the owner when there is none (never was,
  // was released, or is gone); false when another owner holds the request.
  bool Claim(T& owner) {
    std::weak_ptr<T> old = owner.weak_from_this();  // after the swap: let go of after the lock
    std::lock_guard lock(mu_);
    if (raw_ != nullptr && !ref_.expired()) return false;
    raw_ = &owner;
    ref_.swap(old);
    return true;
  }
  // Leaves the request with no owner when `owner` holds it; false when another owner or
  // none does.
  bool Release(const T& owner) {
    std::weak_ptr<T> old;  // let go of after the lock
    std::lock_guard lock(mu_);
    if (raw_ != &owner) return false;
    raw_ = nullptr;
    old.swap(ref_);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<T> ref_;
  const T* raw_ = nullptr;  // the owner ref_ names, for releases by address
};

// A packet received on a connection, with where it came from.
struct MemdQResponse {
  MemdPacket packet;
  std::string source_addr;     // the connection's remote address
  std::string source_conn_id;  // the connection client's id
  // The bytes a stream event counts for flow control, taken once its value is plain and
  // before its callback runs (which may move the key and value out); 0 until then.
  std::size_t flow_bytes = 0;
  // A stream event's share of the read-ahead budget, taken before its body was read; it
  // travels with the event to whoever keeps it, and goes back once the event's callback
  // has returned if nobody took it.
  backup::utils::ReadAheadBudget::Share read_ahead;
};

// Completion callback: (response or null, the request itself, error or success). Runs on
// the connection's reader or change-stream thread, or on whichever thread fails the
// request; it must not wait for responses of the same connection.
using MemdCallback = std::function<void(const std::shared_ptr<MemdQResponse>& response,
                                        const std::shared_ptr<MemdQRequest>& request,
                                        const backup::utils::Error& err)>;

// MemdQRequest is one request on its way through queues and connections, and the
// PendingOp every agent operation returns. Always owned by shared_ptr; a kind of request
// may derive from it to keep what its callback needs in the same allocation. At any time it sits
// in at most one queue (`queued_with`) and at most one connection's in-flight list
// (`waiting_in`); both change only through their holders' Claim and Release, so a cancel
// from any thread can find and remove it. `is_completed` decides, exactly once, between completion
// and cancellation.
class MemdQRequest : public PendingOp, public std::enable_shared_from_this<MemdQRequest> {
 public:
  MemdQRequest() = default;
  MemdQRequest(MemdPacket packet, MemdCallback callback, bool persistent = false)
      : packet(std::move(packet)), callback(std::move(callback)), persistent(persistent) {}

  // What is sent; the opaque is overwritten each time the request is sent.
  MemdPacket packet;
  // Which copy of the partition the request targets (routing): 0 the active copy, n > 0
  // the n-th replica, negative a server chosen directly (-1 = server 0).
  int replica_idx = 0;
  // Whether the packet's key field is set (even to an empty key): the agent's routing then
  // computes `packet.vbucket` from the key. Requests that address a partition themselves
  // (change-stream requests) leave it false and keep their vbucket.
  bool has_key = false;
  MemdCallback callback;
  // May receive many responses with one opaque (stream and statistics requests).
  bool persistent = false;
  // The agent that dispatched it and when it was first dispatched (set by dispatch).
  std::weak_ptr<void> owner;
  std::chrono::steady_clock::time_point dispatch_time{};
  std::atomic<std::uint32_t> retry_count{0};

  // Cancels the request: removes it from its queue or connection; the callback will not
  // run. False when it had already completed or was cancelled before.
  bool Cancel() override;

  // Runs the callback unless the request has completed or was cancelled; a
  // non-persistent request completes with this call. Reports whether the callback ran.
  bool TryCallback(const std::shared_ptr<MemdQResponse>& response, const backup::utils::Error& err);

  bool IsCompleted() const { return is_completed_.load() != 0; }

  // Ownership hand-over (used by queues and connection clients).
  AtomicOwnerRef<MemdOpQueue> queued_with;
  AtomicOwnerRef<MemdClient> waiting_in;

  // Serialises cancellation with the first half of response processing.
  std::mutex processing_lock;
  // Command and network spans; `trace.root` is set at dispatch, before the request is
  // queued, and never changes afterwards. The spans change under processing_lock.
  RequestTrace trace;

 private:
  std::atomic<std::uint32_t> is_completed_{0};
};

}  // namespace nvkitcore
