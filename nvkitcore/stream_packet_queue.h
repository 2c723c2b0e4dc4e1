#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "nvkitcore/memd_request.h"

namespace nvkitcore {

// StreamPacketQueue carries a connection's change-stream packets from its reader thread to
// its change-stream worker, first in first out. It is bounded in bytes: a packet is
// admitted while the bytes queued are below the bound, so one packet larger than the bound
// still passes.
//
// The bound is the connection's flow-control buffer, and the bytes are counted as the
// packets came off the wire, as the server counts its window; the connection acknowledges
// them once the worker has resolved them, counting the value after decompression. While
// values come uncompressed the two counts agree, so a reader whose server keeps within its
// window never waits here, and a slow worker never stops the reader reading. With
// Snappy-compressed values (the export never asks for them today) every acknowledgement
// counts more than the wire carried, the server may send past its window, and the reader
// can wait in Push until the worker takes the next batch.
//
// The batch the worker holds is not counted: once it is taken, the reader may queue up to
// the bound again, so the packets held between the two sides reach twice the bound plus a
// packet on each side at most. (A server that keeps within its window, values
// uncompressed, keeps them within the bound, since nothing is acknowledged before the
// worker has resolved it.)
//
// The worker takes every packet queued at once, so one wake-up hands over many packets. A
// side that finds nothing to do looks again briefly, then sleeps in the kernel until the
// other side wakes it; only a sleeping side is woken.
//
// The queue ends in one of two ways. Finished (the connection ended under the reader):
// nothing more goes in, and the worker still takes what was queued before it learns of
// the end. Stopped (the connection was closed by its owner): nothing more goes in or comes
// out, and packets still queued are dropped, never taken.
//
// The worker gives spent packet records back with its next TakeAll, and the reader reuses
// them for the packets it reads next (Spare), so a record and its small buffers are not
// made anew for each packet. The spares of all the queues of the process together are at
// most kMaxSpares, so their memory does not follow the number of connections.
//
// One thread pushes and takes spares (the reader), one thread takes (the worker); Stop,
// Stopped and SetByteBound from any thread. The object must outlive both threads.
class StreamPacketQueue {
 public:
  explicit StreamPacketQueue(std::size_t byte_bound);
  ~StreamPacketQueue();
  StreamPacketQueue(const StreamPacketQueue&) = delete;
  StreamPacketQueue& operator=(const StreamPacketQueue&) = delete;

  // A new bound; a reader waiting for room looks at it at once.
  void SetByteBound(std::size_t byte_bound);

  // Reader: a spent record the worker gave back, or null.
  std::shared_ptr<MemdQResponse> Spare();
  // Reader: queues `packet`, which counts `bytes` against the bound, waiting first while
  // the bytes queued are at the bound or above. False once stopped (the packet is dropped).
  bool Push(std::shared_ptr<MemdQResponse> packet, std::size_t bytes);

  // Worker: replaces `batch` with every packet queued, oldest first, waiting while there
  // is none. The records of `spent` (which nothing else may hold) go back to the reader,
  // and `spent` is left empty. False once stopped, or finished and taken empty.
  bool TakeAll(std::vector<std::shared_ptr<MemdQResponse>>& batch,
               std::vector<std::shared_ptr<MemdQResponse>>& spent);

  // Takes no more packets; what is queued is still taken. Wakes both sides. Does nothing
  // to a stopped queue.
  void Finish();
  // Ends the queue for both sides, drops what is queued and wakes them; idempotent.
  void Stop();
  // Whether the queue was stopped: the worker then drops the rest of its batch too.
  bool Stopped() const { return state_.load(std::memory_order_acquire) == State::kStopped; }
  // Whether the reader sleeps until there is room (for tests).
  bool ReaderSleeps() const;

  // Spent records kept for the readers of the process at most; more go back to the
  // allocator. As many as a flow-control buffer holds of packets of about 500 bytes, so
  // that a reader refilling its queue after the worker took it whole seldom makes a
  // record anew (a few megabytes of records).
  static constexpr std::size_t kMaxSpares = 16384;

 private:
  enum class State { kOpen, kFinished, kStopped };

  bool Open() const { return state_.load(std::memory_order_acquire) == State::kOpen; }
  // Reader: waits until the bytes queued are below the bound; false once not open.
  bool WaitForRoom();

  mutable std::mutex mu_;
  std::condition_variable pushed_;  // the worker sleeps on it while the queue is empty
  std::condition_variable taken_;   // the reader sleeps on it while the queue is full
  // Guarded by mu_.
  std::vector<std::shared_ptr<MemdQResponse>> items_;
  std::vector<std::shared_ptr<MemdQResponse>> spares_;
  bool worker_sleeps_ = false;
  bool reader_sleeps_ = false;
  // Changed under mu_ only; read without it while a side looks before it sleeps.
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> bound_;
  std::atomic<State> state_{State::kOpen};  // changed under mu_
  // The reader's own stash of spares, refilled from spares_ as it pushes.
  std::vector<std::shared_ptr<MemdQResponse>> reader_spares_;
};

}  // namespace nvkitcore
