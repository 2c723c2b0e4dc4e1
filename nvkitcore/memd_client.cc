#include "nvkitcore/memd_client.h"

#include <snappy.h>

#include <algorithm>

#include <fmt/format.h>

#include "backup/utils/large_spares.h"
#include "backup/utils/spare_strings.h"
#include "backup/utils/wake_batch.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"
#include "nvkitcore/memd_op_queue.h"
#include "nvkitcore/nv_uid.h"

namespace nvkitcore {

using backup::utils::Error;

namespace {

bool IsCompressibleOpcode(CommandCode opcode) {
  switch (opcode) {
    case cmd::kSet:
    case cmd::kAdd:
    case cmd::kReplace:
    case cmd::kAppend:
    case cmd::kPrepend:
      return true;
    default:
      return false;
  }
}

bool IsStreamEvent(CommandCode opcode) {
  switch (opcode) {
    case cmd::kDcpStreamEnd:
    case cmd::kDcpSnapshotMarker:
    case cmd::kDcpMutation:
    case cmd::kDcpDeletion:
    case cmd::kDcpExpiration:
      return true;
    default:
      return false;
  }
}

// Makes a spent stream event fresh for the next read. It keeps its small buffers (the
// extras of a mutation do not fit a string's inline room) and the connection's names;
// the value, which may be large, is let go of at once.
void MakeFresh(MemdQResponse& response) {
  std::string extras = std::move(response.packet.extras);
  std::string key = std::move(response.packet.key);
  extras.clear();
  key.clear();
  response.packet = MemdPacket();
  response.packet.extras = std::move(extras);
  response.packet.key = std::move(key);
  response.flow_bytes = 0;
  response.read_ahead.Reset();
}

std::size_t FlowBytes(const MemdPacket& packet) {
  return kMemdHeaderSize + packet.key.size() + packet.extras.size() + packet.value.size();
}

// What a stream event holds of the read-ahead budget: its wire bytes and its record (the
// record, its control block and the small buffers of its extras and key), so that a flood
// of tiny events is bounded by the memory it takes, not only by its bytes on the wire.
std::size_t ReadAheadBytes(std::size_t body_len) {
  constexpr std::size_t kRecordBytes = sizeof(MemdQResponse) + 128;
  return kMemdHeaderSize + body_len + kRecordBytes;
}

// Gives a packet record that holds no value buffer of its own one that a file writer is
// done with (see SpareStrings). `stash` is the reader's own batch of them.
void LendSpareValue(MemdPacket& packet, backup::utils::SpareStrings::Stash& stash) {
  if (packet.value.capacity() > std::string().capacity()) return;
  stash.Lend(packet.value);
}

}  // namespace

std::shared_ptr<MemdClient> MemdClient::New(std::shared_ptr<MemdClientParent> parent,
                                            std::shared_ptr<MemdConn> conn,
                                            std::shared_ptr<backup::utils::Clock> clock) {
  if (!parent) parent = std::make_shared<MemdClientParent>();
  std::shared_ptr<MemdClient> client(
      new MemdClient(std::move(parent), std::move(conn), std::move(clock)));
  // A check may find the silence just as the client goes away: it holds the client weakly.
  client->liveness_ = LivenessWatch::New(
      client->clock_, [weak = std::weak_ptr<MemdClient>(client)](std::chrono::nanoseconds quiet) {
        if (auto alive = weak.lock()) alive->CloseSilent(quiet);
      });
  // The reader holds the client alive until it has wound it down (and joined the
  // change-stream worker on the way), so neither thread ever outlives the client.
  client->dcp_worker_ =
      backup::utils::Thread("memd-stream", [raw = client.get()] { raw->DcpLoop(); });
  client->reader_ = backup::utils::Thread("memd-reader", [c = client] { c->ReadLoop(); });
  return client;
}

MemdClient::MemdClient(std::shared_ptr<MemdClientParent> parent, std::shared_ptr<MemdConn> conn,
                       std::shared_ptr<backup::utils::Clock> clock)
    : parent_(std::move(parent)),
      conn_(std::move(conn)),
      conn_id_(parent_->ClientId() + "/" + FormatNvUid(RandomNvUid())),
      clock_(std::move(clock)) {}

MemdClient::~MemdClient() {
  // Elsewhere the reader has ended already (it held the last reference until then) and
  // the Thread member joins it at once. On the reader thread itself (it dropped the last
  // reference as it finished) a thread cannot join itself: the shared timer thread joins
  // it, which waits only for the last instructions of an ending thread.
  if (reader_.IsCurrent()) {
    auto ending = std::make_shared<backup::utils::Thread>(std::move(reader_));
    backup::utils::TimerService::Default().Schedule(std::chrono::nanoseconds(0),
                                                    [ending] { ending->Join(); });
  }
}

void MemdClient::WaitClosed() {
  close_notify_.Wait();
  std::lock_guard lock(reader_join_mu_);
  reader_.Join();
}

bool MemdClient::WaitClosedFor(std::chrono::nanoseconds patience) {
  if (!close_notify_.WaitFor(patience)) return false;
  WaitClosed();
  return true;
}

bool MemdClient::SupportsFeature(std::uint16_t feature) const {
  std::lock_guard lock(features_mu_);
  return std::find(features_.begin(), features_.end(), feature) != features_.end();
}

void MemdClient::SetFeatures(std::vector<std::uint16_t> features) {
  std::lock_guard lock(features_mu_);
  features_ = std::move(features);
  snappy_.store(std::find(features_.begin(), features_.end(), kMemdFeatureSnappy) !=
                features_.end());
}

bool MemdClient::IsClosed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

bool MemdClient::TakeOwnership(const std::shared_ptr<MemdQRequest>& request) {
  std::lock_guard lock(lock_);
  return TakeOwnershipLocked(request);
}

bool MemdClient::TakeOwnershipLocked(const std::shared_ptr<MemdQRequest>& request) {
  if (closed_) {
    LogDebugf("Attempted to put dispatched op in drained opmap");
    return false;
  }
  if (!request->waiting_in.Claim(*this)) {
    LogDebugf("Attempted to put dispatched op in new opmap");
    return false;
  }
  if (request->IsCompleted()) {
    request->waiting_in.Release(*this);
    return false;
  }
  request->packet.opaque = ++op_index_;
  op_list_.push_back(request);
  return true;
}

void MemdClient::PrepareWire(const MemdQRequest& request, MemdPacket& wire) const {
  const MemdPacket& p = request.packet;
  const std::string_view value = RequestValue(p);
  if (!snappy_.load(std::memory_order_relaxed) || (p.datatype & kDatatypeSnappy) != 0 ||
      value.size() <= parent_->CompressionMinSize() || !IsCompressibleOpcode(p.opcode)) {
    return;
  }
  std::string compressed;
  snappy::Compress(value.data(), value.size(), &compressed);
  const double ratio = static_cast<double>(compressed.size()) / static_cast<double>(value.size());
  if (ratio > parent_->CompressionMinRatio()) return;
  // Every field but the value, which may be many megabytes: copying it only to replace
  // it would hold it twice while the request goes out.
  wire.magic = p.magic;
  wire.opcode = p.opcode;
  wire.datatype = p.datatype | kDatatypeSnappy;
  wire.status = p.status;
  wire.vbucket = p.vbucket;
  wire.opaque = p.opaque;
  wire.cas = p.cas;
  wire.key = p.key;
  wire.extras = p.extras;
  wire.value = std::move(compressed);
  wire.frame_extras = p.frame_extras;
}

void MemdClient::StartNetTraceOf(MemdQRequest& request) const {
  if (!request.trace.root) return;
  std::lock_guard processing(request.processing_lock);
  StartNetTrace(parent_->Tracer(), request.trace);
}

Error MemdClient::SendRequest(const std::shared_ptr<MemdQRequest>& request) {
  if (!TakeOwnership(request)) return ErrCancelled();
  MemdPacket compressed;
  PrepareWire(*request, compressed);
  const MemdPacket& wire = compressed.magic != 0 ? compressed : request->packet;
  LogSchedf("Writing request. {} to {} OP=0x{:x}. Opaque={}", conn_->LocalAddr(),
            conn_->RemoteAddr(), wire.opcode, wire.opaque);
  StartNetTraceOf(*request);
  if (Error err = conn_->WritePacket(wire)) {
    LogDebugf("memdClient write failure: {}", err.Message());
    CancelRequest(request);
    return err;
  }
  return {};
}

Error MemdClient::SendRequests(const std::vector<std::shared_ptr<MemdQRequest>>& requests,
                               std::vector<std::shared_ptr<MemdQRequest>>& sent,
                               std::vector<std::shared_ptr<MemdQRequest>>& refused) {
  sent.clear();
  refused.clear();
  {
    // One lock for the batch: the reader takes it for every answer.
    std::lock_guard lock(lock_);
    for (const auto& request : requests) {
      (TakeOwnershipLocked(request) ? sent : refused).push_back(request);
    }
  }
  std::vector<MemdPacket> compressed(sent.size());
  std::vector<const MemdPacket*> wires;
  wires.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& request = sent[i];
    PrepareWire(*request, compressed[i]);
    const MemdPacket& wire = compressed[i].magic != 0 ? compressed[i] : request->packet;
    LogSchedf("Writing request. {} to {} OP=0x{:x}. Opaque={}", conn_->LocalAddr(),
              conn_->RemoteAddr(), wire.opcode, wire.opaque);
    StartNetTraceOf(*request);
    wires.push_back(&wire);
  }
  if (wires.empty()) return {};
  if (Error err = conn_->WritePackets(wires)) {
    LogDebugf("memdClient write failure: {}", err.Message());
    for (const auto& request : sent) CancelRequest(request);
    return err;
  }
  return {};
}

std::size_t MemdClient::InFlight() const {
  std::lock_guard lock(lock_);
  return op_list_.size();
}

bool MemdClient::CancelRequest(const std::shared_ptr<MemdQRequest>& request) {
  std::lock_guard lock(lock_);
  if (closed_) {
    LogDebugf("Attempted to remove op from drained opmap");
    return false;
  }
  auto it = std::find(op_list_.begin(), op_list_.end(), request);
  if (it == op_list_.end()) return false;
  op_list_.erase(it);
  request->waiting_in.Release(*this);
  return true;
}

Error MemdClient::Close() {
  {
    std::lock_guard lock(lock_);
    closed_ = true;
  }
  liveness_->Stop();
  // A closed connection resolves no further stream event: the streams reopen after the
  // last one resolved. A reader waiting for room to read one gives up.
  dcp_queue_.Stop();
  read_ahead_waiter_.Stop();
  return conn_->Close();
}

void MemdClient::SetReadAhead(StreamReadAhead read_ahead) {
  read_ahead_holder_ = std::make_unique<const StreamReadAhead>(std::move(read_ahead));
  read_ahead_.store(read_ahead_holder_.get(), std::memory_order_release);
}

void MemdClient::SetDcpBufferSize(std::int64_t size) {
  dcp_ack_size_.store(size > 0 ? size / 2 : 0);
  if (size > 0) dcp_queue_.SetByteBound(static_cast<std::size_t>(size));
}

void MemdClient::WatchLiveness(std::chrono::nanoseconds period) { liveness_->Watch(period); }

bool MemdClient::CheckLiveness() { return liveness_->Check(); }

void MemdClient::CloseSilent(std::chrono::nanoseconds quiet_for) {
  if (IsClosed()) return;
  LogWarnf("memdClient: nothing received from {} for {} ms, closing the connection",
           conn_->RemoteAddr(),
           std::chrono::duration_cast<std::chrono::milliseconds>(quiet_for).count());
  // The reader then fails every request in flight with ErrNetwork: their owners reopen
  // or re-issue them on a new connection.
  Close();
}

Error MemdClient::Decompress(MemdPacket& packet, const MemdQRequest& request) const {
  const std::string& key = packet.key.empty() ? request.packet.key : packet.key;
  std::size_t claimed = 0;
  if (!snappy::GetUncompressedLength(packet.value.data(), packet.value.size(), &claimed)) {
    return backup::utils::WrapError(
        fmt::format("malformed packet: compressed value of key `{}` has no valid length ({}, "
                    "vbucket {})",
                    key, GetCommandName(packet.opcode), packet.vbucket),
        ErrMalformedPacket());
  }
  // The claimed length decides the allocation: it is capped like a packet body.
  if (claimed > kMaxMemdBodySize) {
    return backup::utils::WrapError(
        fmt::format("malformed packet: compressed value of key `{}` claims {} bytes, over the "
                    "limit of {} ({}, vbucket {})",
                    key, claimed, kMaxMemdBodySize, GetCommandName(packet.opcode), packet.vbucket),
        ErrMalformedPacket());
  }
  std::string plain;
  if (!snappy::Uncompress(packet.value.data(), packet.value.size(), &plain)) {
    return backup::utils::WrapError(
        fmt::format("malformed packet: compressed value of key `{}` does not decompress ({}, "
                    "vbucket {})",
                    key, GetCommandName(packet.opcode), packet.vbucket),
        ErrMalformedPacket());
  }
  packet.value = std::move(plain);
  packet.datatype &= static_cast<std::uint8_t>(~kDatatypeSnappy);
  return {};
}

void MemdClient::AnswerNoop(std::uint32_t opaque) {
  MemdPacket reply;
  reply.magic = kResMagic;
  reply.opcode = cmd::kDcpNoop;
  reply.opaque = opaque;
  if (Error err = conn_->WritePacket(reply)) {
    LogWarnf("Failed to dispatch DCP noop reply: {}", err.Message());
  }
}

Error MemdClient::AdmitBody(MemdPacket& head, std::size_t body_len, std::size_t value_len,
                            MemdQResponse& response, backup::utils::WakeBatch& wakes) {
  const StreamReadAhead* read_ahead = read_ahead_.load(std::memory_order_acquire);
  if (read_ahead == nullptr || !IsStreamEvent(head.opcode)) return {};
  backup::utils::ReadAheadBudget* budget = read_ahead->read_ahead.budget.get();
  if (budget == nullptr) return {};
  const std::size_t bytes = ReadAheadBytes(body_len);
  response.read_ahead = budget->TryTake(bytes);
  if (!response.read_ahead) {
    if (Error err = WaitForRoom(response, *read_ahead, bytes, body_len, wakes)) return err;
  }
  if (backup::utils::LargeSpares* spares = read_ahead->read_ahead.spares.get()) {
    // Its room taken, the value goes into a buffer kept within the budget, and what is kept
    // makes way for what is now held.
    if (value_len >= backup::utils::LargeSpares::kMinCapacity) spares->Lend(head.value, value_len);
    spares->Trim();
  }
  return {};
}

Error MemdClient::WaitForRoom(MemdQResponse& response, const StreamReadAhead& read_ahead,
                              std::size_t bytes, std::size_t body_len,
                              backup::utils::WakeBatch& wakes) {
  // Nothing more is read from the connection until there is room. The no-ops already here,
  // behind this packet, are answered first, so none waits for room; one the server sends
  // meanwhile waits unread behind the stream's bytes, and the server holds its patience
  // (a no-op interval) against that. Meanwhile the watch does not take the wait for the
  // server's silence.
  wakes.Flush();
  std::vector<MemdPacket> noops;
  conn_->TakeReceivedRequests(cmd::kDcpNoop, body_len, noops);
  for (const MemdPacket& noop : noops) {
    liveness_->Beat();
    AnswerNoop(noop.opaque);
  }
  // Whoever sits on room while it waits for more values lets it go.
  if (read_ahead.room_wanted) read_ahead.room_wanted();
  liveness_->Pause();
  response.read_ahead = read_ahead.read_ahead.budget->Take(bytes, read_ahead_waiter_);
  liveness_->Resume();
  // Stopped: the client was closed while it waited.
  if (!response.read_ahead) return ErrShutdown();
  return {};
}

void MemdClient::ReadLoop() {
  Error read_error;
  RefusedPacket refused;
  {
    // The answers of one read are resolved before anyone waiting for them is woken; the
    // wake-ups go out before the reader may wait itself, and before it winds down.
    backup::utils::WakeBatch wakes;
    ReadPackets(wakes, read_error, refused);
  }
  WindDown(read_error, refused);
}

void MemdClient::ReadPackets(backup::utils::WakeBatch& wakes, Error& read_error,
                             RefusedPacket& refused) {
  // Spare value buffers taken at a time (see SpareStrings).
  constexpr std::size_t kSpareValuesAtOnce = 64;
  backup::utils::SpareStrings::Stash spare_values(backup::utils::SpareStrings::Shared(),
                                                  kSpareValuesAtOnce);
  std::shared_ptr<MemdQResponse> response;
  const MemdBodyGate gate = [&](MemdPacket& head, std::size_t body_len, std::size_t value_len) {
    return AdmitBody(head, body_len, value_len, *response, wakes);
  };
  for (;;) {
    if (wakes.Holds() && !conn_->HasWholePacket()) wakes.Flush();
    // A stream event the worker gave back once it was done with it, made fresh there.
    response = dcp_queue_.Spare();
    if (!response) {
      response = std::make_shared<MemdQResponse>();
      response->source_addr = conn_->RemoteAddr();
      response->source_conn_id = conn_id_;
    }
    LendSpareValue(response->packet, spare_values);
    if (Error err = conn_->ReadPacket(response->packet, &gate)) {
      // The share of a body that never came goes back at once, not after the wind-down.
      response->read_ahead.Reset();
      read_error = err;
      if (err.Is(ErrMalformedPacket()) && response->packet.magic != 0) {
        const MemdPacket& bad = response->packet;
        refused.present = true;
        refused.opaque = bad.opaque;
        refused.err = backup::utils::WrapError(
            fmt::format("{} ({}, opaque {}, vbucket {}, key `{}`)", err.Message(),
                        GetCommandName(bad.opcode), bad.opaque, bad.vbucket, bad.key),
            err);
        read_error = refused.err;
      }
      break;
    }
    liveness_->Beat();
    const CommandCode opcode = response->packet.opcode;
    if (opcode == cmd::kDcpNoop) {
      wakes.Flush();
      AnswerNoop(response->packet.opaque);
      continue;
    }
    if (IsStreamEvent(opcode)) {
      // Counted as it came off the wire, so the bound is that of the server's window. A
      // queue stopped by Close drops it: the next read fails and the reader winds down.
      const std::size_t bytes = FlowBytes(response->packet);
      wakes.Flush();
      dcp_queue_.Push(std::move(response), bytes);
      continue;
    }
    LogSchedf("Resolving response OP=0x{:x}. Opaque={}", opcode, response->packet.opaque);
    Resolve(response);
  }
}

void MemdClient::DcpLoop() {
  std::vector<std::shared_ptr<MemdQResponse>> batch;
  std::vector<std::shared_ptr<MemdQResponse>> spent;
  while (dcp_queue_.TakeAll(batch, spent)) {
    for (auto& taken : batch) {
      // Once the client is closed the rest of the batch is dropped like the queue's.
      if (dcp_queue_.Stopped()) return;
      std::shared_ptr<MemdQResponse> response = std::move(taken);
      LogSchedf("Resolving response OP=0x{:x}. Opaque={}", response->packet.opcode,
                response->packet.opaque);
      Resolve(response);
      // Whoever keeps the event's bytes past its callback took its share along; what nobody
      // took goes back here.
      response->read_ahead.Reset();
      if (dcp_ack_size_.load() > 0) DcpAccounting(*response);
      // Back to the reader only when no callback kept it.
      if (response.use_count() == 1) {
        MakeFresh(*response);
        spent.push_back(std::move(response));
      }
    }
  }
}

void MemdClient::DcpAccounting(const MemdQResponse& response) {
  // A packet that reached no callback still holds its bytes.
  const std::size_t bytes =
      response.flow_bytes != 0 ? response.flow_bytes : FlowBytes(response.packet);
  dcp_flow_recv_ += static_cast<std::int64_t>(bytes);
  if (dcp_flow_recv_ < dcp_ack_size_.load()) return;
  MemdPacket ack;
  ack.magic = kReqMagic;
  ack.opcode = cmd::kDcpBufferAck;
  const auto n = static_cast<std::uint32_t>(dcp_flow_recv_);
  AppendBigEndian(ack.extras, n, 4);
  if (Error err = conn_->WritePacket(ack)) {
    LogWarnf("Failed to dispatch DCP buffer ack: {}", err.Message());
  }
  dcp_flow_recv_ = 0;
}

void MemdClient::Resolve(const std::shared_ptr<MemdQResponse>& response) {
  MemdPacket& packet = response->packet;
  std::shared_ptr<MemdQRequest> request;
  {
    std::lock_guard lock(lock_);
    auto it = std::find_if(op_list_.begin(), op_list_.end(),
                           [&](const auto& r) { return r->packet.opaque == packet.opaque; });
    if (it != op_list_.end()) {
      request = *it;
      if (!request->persistent || packet.status != 0) op_list_.erase(it);
    }
  }
  if (!request) {
    LogDebugf("Received response with no corresponding request.");
    if (parent_->UseOrphanReport()) parent_->RecordOrphanResponse(*response, *this);
    return;
  }
  const bool ends = !request->persistent || packet.status != 0;
  // A failed persistent request has left the list too.
  if (ends) request->waiting_in.Release(*this);
  Error err;
  {
    std::unique_lock processing(request->processing_lock);
    if (!request->persistent && request->trace.root) {
      NetTraceResult result;
      result.opaque = packet.opaque;
      result.local_id = conn_id_;
      const std::string local = conn_->LocalAddr(), remote = conn_->RemoteAddr();
      result.local_address = local;
      result.remote_address = remote;
      if (packet.frame_extras && packet.frame_extras->has_srv_duration) {
        result.server_duration = packet.frame_extras->srv_duration;
      }
      StopNetTrace(request->trace, result);
    }
    if ((packet.datatype & kDatatypeSnappy) != 0) {
      if (Error bad = Decompress(packet, *request)) {
        processing.unlock();
        LogDebugf("Failed to decompress value from the server for key `{}`.", request->packet.key);
        // Dropping the packet would lose its document without a word (a stream would go
        // on past it) or leave the request to its time-out: the request gets the
        // protocol error instead, and the connection carries on.
        request->TryCallback(response, bad);
        return;
      }
    }
    if (packet.magic == kResMagic && packet.status != 0) {
      MemdErrorLookup found = FindMemdError(packet.status);
      err = found.found && found.error ? found.error : NewSimpleError(packet.status);
    }
    if (!request->persistent) StopCmdTrace(request->trace);
  }
  response->flow_bytes = FlowBytes(packet);
  if (parent_->HandleResponse(response, request, err)) {
    LogSchedf("Routing callback intercepted response");
    return;
  }
  LogSchedf("Dispatching response callback. OP=0x{:x}. Opaque={}", packet.opcode, packet.opaque);
  request->TryCallback(response, err);
}

void MemdClient::WindDown(const Error& read_error, const RefusedPacket& refused) {
  bool was_closed;
  {
    std::lock_guard lock(lock_);
    was_closed = closed_;
  }
  if (!was_closed) LogErrorf("memdClient read failure: {}", read_error.Message());
  {
    std::lock_guard lock(lock_);
    if (!closed_) {
      closed_ = true;
      if (Error err = conn_->Close()) {
        LogErrorf("Failed to shut down client connection ({})", err.Message());
      }
    }
  }
  // The stream events read before the end are still resolved, in order (unless Close
  // dropped them), so each stream's network error below comes after the last event it
  // resolved.
  dcp_queue_.Finish();
  dcp_worker_.Join();
  liveness_->Stop();

  std::deque<std::shared_ptr<MemdQRequest>> drained;
  {
    std::lock_guard lock(lock_);
    drained.swap(op_list_);
  }
  for (const auto& request : drained) {
    if (!request->waiting_in.Release(*this)) {
      LogWarnf("Encountered an unowned request in a client opMap");
    }
    // The request the malformed packet was meant for learns why; for the others the
    // connection simply ended.
    const bool refused_here = refused.present && request->packet.opaque == refused.opaque;
    request->TryCallback(nullptr, refused_here ? refused.err : ErrNetwork());
  }
  close_notify_.Close();
}

}  // namespace nvkitcore
