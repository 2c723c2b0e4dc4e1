#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/utils/clock.h"
#include "backup/utils/error.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/utils/signal.h"
#include "backup/utils/thread.h"
#include "nvkitcore/liveness_watch.h"
#include "nvkitcore/memd_conn.h"
#include "nvkitcore/memd_request.h"
#include "nvkitcore/stream_packet_queue.h"

namespace backup::utils {
class WakeBatch;
}  // namespace backup::utils

namespace nvkitcore {

class MemdClient;

// What a change-stream connection reads its stream events into (see MemdClient::SetReadAhead).
struct StreamReadAhead {
  // The budget each stream event takes a share of before its body is read, and the large
  // buffers kept within it that large values are read into.
  backup::utils::ReadAhead read_ahead;
  // Called on the reader's thread when it is about to wait for room: whoever keeps events'
  // shares while it waits for more of them (a file writer gathering a batch) is to let them
  // go now. Must not block.
  std::function<void()> room_wanted;
};

// HELLO feature code of Snappy value compression.
inline constexpr std::uint16_t kMemdFeatureSnappy = 0x0a;

// MemdClientParent is what a connection client needs from the agent that owns it:
// compression thresholds, the routing hook and the orphan report. The agent implements
// it; the defaults suit a client without an agent (tests, tools). Called from the
// connection's reader and change-stream threads and from senders; must be thread-safe.
class MemdClientParent {
 public:
  virtual ~MemdClientParent() = default;
  virtual std::string ClientId() const { return "nvkitcore"; }
  // The tracer of the requests' network spans (used only for traced requests).
  virtual std::shared_ptr<opentracing::Tracer> Tracer() const { return nullptr; }
  // Values longer than this (strictly) may be sent compressed.
  virtual std::size_t CompressionMinSize() const { return 32; }
  // Compressed length / uncompressed length must be at most this.
  virtual double CompressionMinRatio() const { return 0.83; }
  // Offered every response before its callback. True means the parent took the request
  // over (for example to retry it elsewhere) and no callback runs now; it may replace `err`.
  virtual bool HandleResponse(const std::shared_ptr<MemdQResponse>& response,
                              const std::shared_ptr<MemdQRequest>& request,
                              backup::utils::Error& err) {
    (void)response;
    (void)request;
    (void)err;
    return false;
  }
  // Whether answers without a waiting request are recorded (RecordOrphanResponse).
  virtual bool UseOrphanReport() const { return false; }
  virtual void RecordOrphanResponse(const MemdQResponse& response, const MemdClient& client) {
    (void)response;
    (void)client;
  }
};

// What a synchronous client sends through: a connection client or a pipeline.
class MemdSenderClient {
 public:
  virtual ~MemdSenderClient() = default;
  virtual std::string Address() const = 0;
  virtual backup::utils::Error SendRequest(const std::shared_ptr<MemdQRequest>& request) = 0;
  virtual bool SupportsFeature(std::uint16_t feature) const = 0;
};

// MemdClient owns one connection to one data server for the connection's whole life. It
// numbers the requests it sends, keeps them in an in-flight list, reads every packet on a
// reader thread of its own, matches responses to requests and completes them; stream
// events go to a change-stream worker thread that resolves them in arrival order, through
// a queue bounded by the connection's flow-control buffer, so the reader goes on reading
// (and answering no-ops) while the worker waits in a stream callback, as long as the
// values come uncompressed (see StreamPacketQueue and SetDcpBufferSize). With a read-ahead
// budget, the reader takes a share of it before it reads each stream event's body and waits
// for room when there is none (SetReadAhead). When the server ends
// the connection, the stream events read before the end are still resolved; when Close
// ends it, those still queued are dropped unresolved (after the one in progress). Either
// way every stream on it then ends with the network error after the last event it
// resolved, and reopens from there, so no event is lost or resolved twice. Any thread may
// send, cancel and close. The client owns both threads: the reader joins
// the change-stream worker as it winds down, and the reader itself is joined by whoever
// closes the client and waits (WaitClosed), at the latest when the client is destroyed.
// The reader holds the client alive until it has wound down (every in-flight request
// failed, CloseNotify fired), so when nobody waits the last reference may be dropped on
// the reader thread; the join is then handed to the shared timer thread, never detached.
// A malformed packet keeps its identity through the wind-down: the request it was meant
// for fails with that protocol error, the other requests in flight with ErrNetwork.
// With a liveness watch the client closes a connection whose server has gone quiet.
class MemdClient final : public MemdSenderClient, public std::enable_shared_from_this<MemdClient> {
 public:
  // The change-stream flow-control buffer: what change-stream connections tell their
  // server, and the reader's queue bound on a connection that has not been told another.
  static constexpr std::int64_t kDcpFlowControlBufferSize = std::int64_t{8} << 20;

  // Starts the reader and change-stream threads. The liveness watch reads `clock`.
  static std::shared_ptr<MemdClient> New(
      std::shared_ptr<MemdClientParent> parent, std::shared_ptr<MemdConn> conn,
      std::shared_ptr<backup::utils::Clock> clock = backup::utils::Clock::Real());
  ~MemdClient() override;

  std::string Address() const override { return conn_->RemoteAddr(); }
  std::string LocalAddress() const { return conn_->LocalAddr(); }
  const std::string& ConnId() const { return conn_id_; }

  // Takes the request over, gives it the next opaque and writes it. ErrCancelled() when
  // the request was cancelled or completed, is owned by another client, or this client is
  // closed; a write error otherwise (the request then leaves the in-flight list and its
  // callback is left to the caller).
  backup::utils::Error SendRequest(const std::shared_ptr<MemdQRequest>& request) override;

  // Sends several requests with one write. Requests that cannot be taken over (cancelled
  // meanwhile, or this client is closed) go to `refused` and are not written; on a write
  // error every request of `sent` has left the in-flight list again and the error is
  // returned. Callbacks are left to the caller in both cases.
  backup::utils::Error SendRequests(const std::vector<std::shared_ptr<MemdQRequest>>& requests,
                                    std::vector<std::shared_ptr<MemdQRequest>>& sent,
                                    std::vector<std::shared_ptr<MemdQRequest>>& refused);

  // Requests written and not yet answered.
  std::size_t InFlight() const;
  // Removes the request from the in-flight list; true when it was there.
  bool CancelRequest(const std::shared_ptr<MemdQRequest>& request);

  bool SupportsFeature(std::uint16_t feature) const override;
  // The HELLO features the server accepted (stored by the connection bootstrap).
  void SetFeatures(std::vector<std::uint16_t> features);

  // The change-stream flow-control buffer the server was given: the server sends no more
  // than that unacknowledged, consumed bytes are acknowledged once half of it has been
  // resolved, and the reader queues stream events for the worker up to that many bytes.
  // The queue counts a packet as it came off the wire, the acknowledgement its value after
  // decompression: with Snappy-compressed values (the export never negotiates them today)
  // the acknowledgements count more than the server sent, the server may send past the
  // buffer, and a reader whose worker is slow can wait for room. Zero or less turns
  // acknowledgements off (the queue keeps its bound).
  void SetDcpBufferSize(std::int64_t size);

  // What the reader reads stream events into: before it reads an event's body it takes a
  // share of the budget (none: it reads on freely), and a large value goes into a buffer
  // kept for reuse when one fits. A reader that finds no room says so (room_wanted) and
  // reads nothing more from the connection until there is (the server's flow control holds
  // the rest); it answers the no-ops already received first, and its liveness watch does
  // not count the wait. The share travels with the event (MemdQResponse::read_ahead) to its
  // callback, which may keep it; what the callback leaves goes back as it returns. Set it
  // once, before any stream is requested.
  void SetReadAhead(StreamReadAhead read_ahead);

  // Marks the client closed and closes the connection; the reader thread winds down.
  backup::utils::Error Close();
  bool IsClosed() const;

  // Fires once the reader thread has wound the client down; the thread may still be
  // finishing (dropping its reference to the client) when it fires.
  const backup::utils::Signal& CloseNotify() const { return close_notify_; }

  // Waits until the reader thread has wound the client down and ended, so nothing of this
  // connection runs after the caller goes on: an owner that only waited for CloseNotify
  // could finish the run, and the process begin its exit, under a reader still tearing
  // the connection down. WaitClosedFor gives up after `patience` (false). Not from the
  // client's own threads.
  void WaitClosed();
  bool WaitClosedFor(std::chrono::nanoseconds patience);

  // Closes the connection once twice `period` passes without any packet from the server
  // (no-ops count), so a server that sends a no-op every `period` keeps it; zero or less
  // turns the watch off.
  void WatchLiveness(std::chrono::nanoseconds period);
  // Runs the watch's check now: true when it closed the connection. The watch's timer
  // calls it; tests call it directly.
  bool CheckLiveness();

 private:
  MemdClient(std::shared_ptr<MemdClientParent> parent, std::shared_ptr<MemdConn> conn,
             std::shared_ptr<backup::utils::Clock> clock);

  // The packet that ended the connection, when it was malformed: which request it was
  // meant for and the protocol error that request gets.
  struct RefusedPacket {
    bool present = false;
    std::uint32_t opaque = 0;
    backup::utils::Error err;
  };

  bool TakeOwnership(const std::shared_ptr<MemdQRequest>& request);
  bool TakeOwnershipLocked(const std::shared_ptr<MemdQRequest>& request);  // under lock_
  void StartNetTraceOf(MemdQRequest& request) const;
  void PrepareWire(const MemdQRequest& request, MemdPacket& wire) const;
  void ReadLoop();
  // Reads and resolves packets until the connection ends; fills in why it ended.
  void ReadPackets(backup::utils::WakeBatch& wakes, backup::utils::Error& read_error,
                   RefusedPacket& refused);
  // The reader's gate before a packet's body: a stream event's share of the budget, and a
  // kept buffer for a large value. The wake-ups `wakes` holds go out before the reader
  // waits for room.
  backup::utils::Error AdmitBody(MemdPacket& head, std::size_t body_len, std::size_t value_len,
                                 MemdQResponse& response, backup::utils::WakeBatch& wakes);
  // Takes the event's `bytes` once there is room, answering first the no-ops received
  // behind its header of `body_len` bytes; ErrShutdown() when Close ends the wait.
  backup::utils::Error WaitForRoom(MemdQResponse& response, const StreamReadAhead& read_ahead,
                                   std::size_t bytes, std::size_t body_len,
                                   backup::utils::WakeBatch& wakes);
  void AnswerNoop(std::uint32_t opaque);
  void DcpLoop();
  void Resolve(const std::shared_ptr<MemdQResponse>& response);
  // Replaces a compressed value by its plain bytes; a protocol error when it cannot.
  backup::utils::Error Decompress(MemdPacket& packet, const MemdQRequest& request) const;
  void DcpAccounting(const MemdQResponse& response);
  void WindDown(const backup::utils::Error& read_error, const RefusedPacket& refused);
  void CloseSilent(std::chrono::nanoseconds quiet_for);

  const std::shared_ptr<MemdClientParent> parent_;
  const std::shared_ptr<MemdConn> conn_;
  const std::string conn_id_;
  const std::shared_ptr<backup::utils::Clock> clock_;

  mutable std::mutex lock_;  // guards closed_, op_index_, op_list_
  bool closed_ = false;
  std::uint32_t op_index_ = 0;
  std::deque<std::shared_ptr<MemdQRequest>> op_list_;

  mutable std::mutex features_mu_;
  std::vector<std::uint16_t> features_;
  std::atomic<bool> snappy_{false};

  std::atomic<std::int64_t> dcp_ack_size_{0};
  std::int64_t dcp_flow_recv_ = 0;  // change-stream worker only

  // Set once by SetReadAhead, then published through read_ahead_ for the reader.
  std::unique_ptr<const StreamReadAhead> read_ahead_holder_;
  std::atomic<const StreamReadAhead*> read_ahead_{nullptr};
  // The reader's place in the budget's line; Close stops it.
  backup::utils::ReadAheadBudget::Waiter read_ahead_waiter_;

  // From the reader to the change-stream worker.
  StreamPacketQueue dcp_queue_{static_cast<std::size_t>(kDcpFlowControlBufferSize)};

  // Set in New, before the threads start; the reader beats it for every packet.
  std::shared_ptr<LivenessWatch> liveness_;

  backup::utils::Signal close_notify_;
  backup::utils::Thread dcp_worker_;
  std::mutex reader_join_mu_;  // one joiner at a time
  backup::utils::Thread reader_;
};

}  // namespace nvkitcore
