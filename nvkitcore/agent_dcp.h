#pragma once

// Change-stream (DCP) operations of the KV agent: agents whose every data-service
// connection is opened as a change-stream producer connection, stream requests with the
// decoding of their packets, failover-log requests and statistics from every data server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/utils/result.h"
#include "nvkitcore/agent.h"
#include "nvkitcore/agent_config.h"
#include "nvkitcore/agent_core.h"
#include "nvkitcore/auth_provider.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_request.h"
#include "nvkitcore/pending_op.h"
#include "nvkitcore/sync_client.h"
#include "nvkitcore/tracing.h"

namespace nvkitcore {

using DcpOpenFlag = std::uint32_t;
using DcpStreamAddFlag = std::uint32_t;
using SnapshotState = std::uint32_t;

// Opcodes of the change-stream requests this file sends.
namespace dcpcmd {
inline constexpr CommandCode kOpenConnection = 0x50;
inline constexpr CommandCode kStreamReq = 0x53;
inline constexpr CommandCode kGetFailoverLog = 0x54;
inline constexpr CommandCode kControl = 0x5e;
}  // namespace dcpcmd

// The replica index that marks a request addressed to a named server.
inline constexpr int kAddressedReplicaIdx = -999999999;

// One branch of a partition's history as the server sends it.
struct FailoverEntry {
  nvkitcore::VbUuid VbUuid = 0;
  nvkitcore::SeqNo SeqNo = 0;
  friend bool operator==(const FailoverEntry&, const FailoverEntry&) = default;
};

// StreamObserver receives the events of the streams it was given to. Events of one
// connection arrive in order on that connection's change-stream worker thread; End may
// also arrive on its reader thread (the connection ended) or on a thread that failed the
// request. Implementations must be thread-safe across connections and must not wait for
// further packets of the same connection.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void Deletion(SeqNo seqno, SeqNo rev_no, Cas cas, std::uint8_t datatype,
                        std::uint16_t vb_id, std::string key, std::string value) = 0;
  // No error: the stream ended normally.
  virtual void End(std::uint16_t vb_id, const backup::utils::Error& err) = 0;
  virtual void Expiration(SeqNo seqno, SeqNo rev_no, Cas cas, std::uint16_t vb_id,
                          std::string key) = 0;
  // `share` is the event's share of the connection's read-ahead budget (none without one):
  // an observer that keeps the value keeps it with the value; otherwise it goes back as the
  // call returns.
  virtual void Mutation(SeqNo seqno, SeqNo rev_no, std::uint32_t flags, std::uint32_t expiry,
                        std::uint32_t lock_time, Cas cas, std::uint8_t datatype,
                        std::uint16_t vb_id, std::string key, std::string value,
                        backup::utils::ReadAheadBudget::Share share) = 0;
  virtual void SnapshotMarker(SeqNo start, SeqNo end, std::uint16_t vb_id, SnapshotState state) = 0;
};

using OpenStreamCallback =
    std::function<void(const std::vector<FailoverEntry>& entries, const backup::utils::Error& err)>;
using GetFailoverLogCallback = OpenStreamCallback;

struct StatsOptions {
  std::string Key;
  nvkitcore::TraceContext TraceContext;
};

struct SingleServerStats {
  std::map<std::string, std::string> Stats;
  backup::utils::Error Error;
};

struct StatsResult {
  std::map<std::string, SingleServerStats> Servers;
};

using StatsExCallback =
    std::function<void(const StatsResult* result, const backup::utils::Error& err)>;
using ServerStatsCallback =
    std::function<void(const std::map<std::string, SingleServerStats>* servers)>;

// MultiPendingOp is the handle of a request sent to several servers: one per-server
// handle each, and the count of servers still to answer. Cancel from any thread.
class MultiPendingOp final : public PendingOp {
 public:
  explicit MultiPendingOp(std::uint32_t remaining) : remaining_(remaining) {}
  // Cancels every per-server request, none skipped; true only when every cancel took effect.
  bool Cancel() override;

  // Issue order; filled by the issuing thread before the handle is returned.
  std::vector<std::shared_ptr<PendingOp>> ops;
  // Counts one server as answered; true for the call that brought the count to zero.
  bool CountAnswered() { return remaining_.fetch_sub(1) == 1; }

 private:
  std::atomic<std::uint32_t> remaining_;
};

// ---- agent creation ----

// The no-op interval every change-stream connection asks its server for.
inline constexpr std::chrono::seconds kDcpNoopInterval{180};

// Creates an agent whose every new data-service connection, after authentication and
// bucket selection, is opened as a change-stream producer named `stream_name`, with
// no-ops every `noop_interval` (whole seconds; tests shorten it) and an 8 MiB
// flow-control buffer. A connection that receives nothing for two intervals is closed
// and its streams end with ErrNetwork(). With a read-ahead budget, every connection reads
// a stream event only once it holds a share of that budget for it (see
// MemdClient::SetReadAhead). Blocks like CreateAgent.
backup::utils::Result<std::shared_ptr<Agent>> CreateDcpAgent(
    const AgentConfig& config, const std::string& stream_name, DcpOpenFlag flags,
    std::chrono::seconds noop_interval = kDcpNoopInterval, StreamReadAhead read_ahead = {});

// The set-up CreateDcpAgent runs on each new data-service connection: authentication with
// `auth` (none when empty), then the producer opening, the no-ops with their liveness
// watch, the read-ahead and the flow-control buffer.
MemdInitFunc DcpConnectionInit(AuthFunc auth, std::string stream_name, DcpOpenFlag flags,
                               std::chrono::seconds noop_interval, StreamReadAhead read_ahead = {});

// ---- change-stream operations of an agent (any thread) ----

// Requests the stream of partition `vb_id`. The open callback runs once, with the
// failover log the server sent or with the error that refused the stream; then every
// stream packet reaches `observer`, up to and including End. Returns at once with the
// handle or with an error after which nothing is called.
backup::utils::Result<std::shared_ptr<PendingOp>> OpenStream(
    Agent& agent, std::uint16_t vb_id, DcpStreamAddFlag flags, VbUuid vb_uuid, SeqNo start,
    SeqNo end, SeqNo snap_start, SeqNo snap_end, std::shared_ptr<StreamObserver> observer,
    OpenStreamCallback cb);

backup::utils::Result<std::shared_ptr<PendingOp>> GetFailoverLog(Agent& agent, std::uint16_t vb_id,
                                                                 GetFailoverLogCallback cb);

// Asks every data server of the routing table for the statistics group `opts.Key`. The
// callback runs once, after the last server's answer ended (never when there is no
// server, or once the operation was cancelled). ErrShutdown() when the agent is closed.
backup::utils::Result<std::shared_ptr<PendingOp>> StatsEx(Agent& agent, const StatsOptions& opts,
                                                          StatsExCallback cb);
backup::utils::Result<std::shared_ptr<PendingOp>> Stats(Agent& agent, const std::string& key,
                                                        ServerStatsCallback cb);

// Sends a request to the server with exactly this address ("host:port"): ErrInvalidServer()
// when the routing table has none, ErrOverload() when its queue is full.
backup::utils::Result<std::shared_ptr<PendingOp>> DispatchOpToAddress(
    AgentCore& core, const std::shared_ptr<MemdQRequest>& request, const std::string& address);
backup::utils::Error DispatchDirectToAddress(AgentCore& core,
                                             const std::shared_ptr<MemdQRequest>& request,
                                             const std::string& address);

// ---- change-stream set-up on a connection being bootstrapped ----

// Each needs the connection client itself behind `client` (else ErrCliInternalError()).
// The open flags are sent with the two lowest bits cleared and the producer bit set.
backup::utils::Error ExecOpenDcpConsumer(SyncClient& client, const std::string& stream_name,
                                         DcpOpenFlag flags, SyncDeadline deadline);
backup::utils::Error ExecDcpControl(SyncClient& client, const std::string& name,
                                    const std::string& value, SyncDeadline deadline);
// Asks for a no-op every `period` (whole seconds) and has the connection watch its
// liveness with that period.
backup::utils::Error ExecEnableDcpNoop(SyncClient& client, std::chrono::nanoseconds period,
                                       SyncDeadline deadline);
backup::utils::Error ExecEnableDcpBufferAck(SyncClient& client, std::int64_t buffer_size,
                                            SyncDeadline deadline);

// ---- wire helpers ----

// 16-byte entries (UUID, seqno), in the order received; a partial entry at the end is
// ignored.
std::vector<FailoverEntry> DecodeFailoverEntries(std::string_view value);

// Hands one packet of the stream of partition `vb_id` to `observer` (snapshot markers,
// mutations, deletions, expirations); other opcodes are ignored. True when the packet
// ends the stream instead: a stream end (its status's error in *end), or a packet too
// short for its layout or for another partition (a malformed-packet error in *end).
// The key and value of an event move to the observer, and a mutation's `share` (its
// read-ahead share) with them: the packet is spent afterwards. The share of any other
// packet goes back as the call returns.
bool DecodeStreamPacket(MemdPacket& packet, backup::utils::ReadAheadBudget::Share share,
                        std::uint16_t vb_id, StreamObserver& observer, backup::utils::Error* end);
// The 48 extras bytes of a stream request.
std::string StreamRequestExtras(DcpStreamAddFlag flags, VbUuid vb_uuid, SeqNo start, SeqNo end,
                                SeqNo snap_start, SeqNo snap_end);
// The open flags as sent: the two lowest bits cleared and the producer bit set.
DcpOpenFlag DcpOpenWireFlags(DcpOpenFlag flags);

}  // namespace nvkitcore
