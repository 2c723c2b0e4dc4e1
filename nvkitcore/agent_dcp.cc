/*
 * Builds change-stream agents and the operations they run. The per-connection hook authenticates,
 * opens the stream consumer, and turns on no-ops, read-ahead and buffer acknowledgement. The file
 * also holds stream and failover-log requests, statistics from every server, and dispatch to a
 * server named by its address. Wire helpers encode the stream-request and open-connection extras
 * and decode failover logs, all big-endian. One stream request's handler gets the server's reply
 * first (a failover log or an error), then the server-sent stream packets, which
 * DecodeStreamPacket checks and passes to the StreamObserver until one ends the stream. Statistics
 * send one request per pipeline of the current table, gather the answers in a shared StatsState
 * under its mutex, and call back when MultiPendingOp reports the last server.
 */
#include "nvkitcore/agent_dcp.h"

#include <fmt/format.h>

#include <algorithm>

#include "nvkitcore/agent_auth.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_client_mux.h"
#include "nvkitcore/memd_packet.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

namespace {

// The shortest extras block each stream packet needs.
std::size_t MinStreamExtras(CommandCode opcode) {
  // Each size is the sum of the fields DecodeStreamPacket reads from the extras. A snapshot marker
  // reads 8+8+4 = 20 bytes and a mutation 8+8+4+4+4 = 28. A deletion or expiration reads 8+8 = 16,
  // and a stream end 4. Zero marks an opcode this stream does not decode.
  switch (opcode) {
    case cmd::kDcpSnapshotMarker:
      return 20;
    case cmd::kDcpMutation:
      return 28;
    case cmd::kDcpDeletion:
    case cmd::kDcpExpiration:
      return 16;
    case cmd::kDcpStreamEnd:
      return 4;
    default:
      return 0;
  }
}

// A stream packet that cannot be taken as it is: too short for its layout, or for
// another partition than its stream's (a partition beyond the map included). Its position
// could not be trusted, so it ends the stream with the protocol error.
Error MalformedStreamPacket(const MemdPacket& packet, std::uint16_t vb_id, std::size_t need) {
  // The length check comes first, so a packet that is both short and for the wrong partition
  // reports its length. Example: a mutation with 20 bytes of extras gives "extras of 20 bytes, 28
  // needed".
  const std::string what =
      packet.extras.size() < need
          ? fmt::format("extras of {} bytes, {} needed", packet.extras.size(), need)
          : fmt::format("partition {} on the stream of partition {}", packet.vbucket, vb_id);
  return backup::utils::WrapError(
      fmt::format("malformed packet: {} ({}, vbucket {}, key `{}`)", what,
                  GetCommandName(packet.opcode), vb_id, packet.key),
      ErrMalformedPacket());
}

std::shared_ptr<MemdClient> FullClient(SyncClient& client) {
  // Null when the sync client's sender is not a MemdClient; every caller then returns
  // ErrCliInternalError.
  return std::dynamic_pointer_cast<MemdClient>(client.Sender());
}

}  // namespace

// ---- wire helpers ----

std::vector<FailoverEntry> DecodeFailoverEntries(std::string_view value) {
  std::vector<FailoverEntry> entries;
  // Each entry is 16 bytes: an 8-byte partition UUID, then an 8-byte sequence number. A trailing
  // remainder under 16 bytes is ignored, so 40 bytes give 2 entries and 8 unread bytes.
  const std::size_t n = value.size() / 16;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    FailoverEntry e;
    e.VbUuid = LoadBigEndian(value.data() + i * 16, 8);
    e.SeqNo = LoadBigEndian(value.data() + i * 16 + 8, 8);
    entries.push_back(e);
  }
  return entries;
}

std::string StreamRequestExtras(DcpStreamAddFlag flags, VbUuid vb_uuid, SeqNo start, SeqNo end,
                                SeqNo snap_start, SeqNo snap_end) {
  // 4 + 4 + 5 × 8 = 48 bytes. The UUID goes after the end sequence number, not in the parameter
  // order.
  std::string extras;
  extras.reserve(48);
  AppendBigEndian(extras, flags, 4);
  // Four zero bytes between the flags and the start sequence number.
  AppendBigEndian(extras, 0, 4);
  AppendBigEndian(extras, start, 8);
  AppendBigEndian(extras, end, 8);
  AppendBigEndian(extras, vb_uuid, 8);
  AppendBigEndian(extras, snap_start, 8);
  AppendBigEndian(extras, snap_end, 8);
  return extras;
}

// Clears the two lowest bits of the caller's flags and sets bit 0. Example: 6 (0b110) becomes
// 0b100 | 1 = 5.
DcpOpenFlag DcpOpenWireFlags(DcpOpenFlag flags) { return (flags & ~DcpOpenFlag{3}) | 1u; }

// ---- bootstrap steps ----

Error ExecOpenDcpConsumer(SyncClient& client, const std::string& stream_name, DcpOpenFlag flags,
                          SyncDeadline deadline) {
  if (!FullClient(client)) return ErrCliInternalError();
  // Eight bytes of extras: four zero bytes, then the wire flags. The stream name travels as the
  // key.
  std::string extras;
  AppendBigEndian(extras, 0, 4);
  AppendBigEndian(extras, DcpOpenWireFlags(flags), 4);
  std::optional<std::string> out;
  return client.DoBasicOp(dcpcmd::kOpenConnection, stream_name, "", extras, deadline, out);
}

Error ExecDcpControl(SyncClient& client, const std::string& name, const std::string& value,
                     SyncDeadline deadline) {
  std::optional<std::string> out;
  return client.DoBasicOp(dcpcmd::kControl, name, value, "", deadline, out);
}

Error ExecEnableDcpNoop(SyncClient& client, std::chrono::nanoseconds period,
                        SyncDeadline deadline) {
  auto memd = FullClient(client);
  if (!memd) return ErrCliInternalError();
  if (Error err = ExecDcpControl(client, "enable_noop", "true", deadline)) return err;
  // Truncated to whole seconds: 1500ms is sent as "1", and anything under a second as "0". The
  // same whole seconds go to WatchLiveness below.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  if (Error err = ExecDcpControl(client, "set_noop_interval", std::to_string(seconds), deadline)) {
    return err;
  }
  // From now on the server sends something at least every period, so a connection that
  // stays silent for two periods is dead or hung: the client closes it, and the streams
  // on it end with the network error and are reopened elsewhere.
  memd->WatchLiveness(std::chrono::seconds(seconds));
  return {};
}

Error ExecEnableDcpBufferAck(SyncClient& client, std::int64_t buffer_size, SyncDeadline deadline) {
  auto memd = FullClient(client);
  if (!memd) return ErrCliInternalError();
  // The client's own buffer size is set before the server is told of it.
  memd->SetDcpBufferSize(buffer_size);
  return ExecDcpControl(client, "connection_buffer_size", std::to_string(buffer_size), deadline);
}

Result<std::shared_ptr<Agent>> CreateDcpAgent(const AgentConfig& config,
                                              const std::string& stream_name, DcpOpenFlag flags,
                                              std::chrono::seconds noop_interval,
                                              StreamReadAhead read_ahead) {
  const bool tls = config.TlsConfig.has_value();
  // Fills in the default auth handler, built with the TLS flag captured above, wherever
  // normalisation needs one.
  AgentConfig normalized =
      NormalizeAgentConfig(config, [tls](std::shared_ptr<AuthProvider> auth, std::string bucket) {
        return MakeDefaultAuthHandler(std::move(auth), std::move(bucket), tls);
      });
  return CreateAgentWithHook(
      normalized, DcpConnectionInit(normalized.AuthHandler, stream_name, flags, noop_interval,
                                    std::move(read_ahead)));
}

MemdInitFunc DcpConnectionInit(AuthFunc auth, std::string stream_name, DcpOpenFlag flags,
                               std::chrono::seconds noop_interval, StreamReadAhead read_ahead) {
  // The steps run in this order on each new connection, and the first error ends the hook.
  // Authentication is skipped when no auth function is given, and read-ahead is set only when the
  // budget is present.
  return [auth = std::move(auth), stream_name = std::move(stream_name), flags, noop_interval,
          read_ahead = std::move(read_ahead)](SyncClient& client, SyncDeadline deadline) -> Error {
    if (auth) {
      if (Error err = auth(client, deadline)) return err;
    }
    if (Error err = ExecOpenDcpConsumer(client, stream_name, flags, deadline)) return err;
    if (Error err = ExecEnableDcpNoop(client, noop_interval, deadline)) return err;
    if (read_ahead.read_ahead.budget != nullptr) {
      auto memd = FullClient(client);
      if (!memd) return ErrCliInternalError();
      memd->SetReadAhead(read_ahead);
    }
    return ExecEnableDcpBufferAck(client, MemdClient::kDcpFlowControlBufferSize, deadline);
  };
}

// ---- streams ----

bool DecodeStreamPacket(MemdPacket& p, backup::utils::ReadAheadBudget::Share share,
                        std::uint16_t vb_id, StreamObserver& observer, Error* end) {
  // Returns true only when the stream has ended, with the reason in `*end`. False means the packet
  // was delivered to the observer or was not a stream event. Key and value are moved out of `p`.
  const std::size_t need = MinStreamExtras(p.opcode);
  if (need == 0) return false;  // not a stream event this stream knows
  // A packet for another partition or too short for its layout ends the stream: its
  // position could not be trusted any more.
  if (p.extras.size() < need || p.vbucket != vb_id) {
    *end = MalformedStreamPacket(p, vb_id, need);
    return true;
  }
  const std::string_view x = p.extras;
  switch (p.opcode) {
    case cmd::kDcpSnapshotMarker:
      // Start and end sequence numbers, then a 4-byte snapshot state at offset 16.
      observer.SnapshotMarker(LoadBigEndian(x.data(), 8), LoadBigEndian(x.data() + 8, 8), p.vbucket,
                              static_cast<SnapshotState>(LoadBigEndian(x.data() + 16, 4)));
      return false;
    case cmd::kDcpMutation:
      // Two 8-byte sequence numbers, then three 4-byte fields at offsets 16, 20 and 24. The
      // read-ahead share goes with the mutation only.
      observer.Mutation(LoadBigEndian(x.data(), 8), LoadBigEndian(x.data() + 8, 8),
                        static_cast<std::uint32_t>(LoadBigEndian(x.data() + 16, 4)),
                        static_cast<std::uint32_t>(LoadBigEndian(x.data() + 20, 4)),
                        static_cast<std::uint32_t>(LoadBigEndian(x.data() + 24, 4)), p.cas,
                        p.datatype, p.vbucket, std::move(p.key), std::move(p.value),
                        std::move(share));
      return false;
    case cmd::kDcpDeletion:
      observer.Deletion(LoadBigEndian(x.data(), 8), LoadBigEndian(x.data() + 8, 8), p.cas,
                        p.datatype, p.vbucket, std::move(p.key), std::move(p.value));
      return false;
    case cmd::kDcpExpiration:
      observer.Expiration(LoadBigEndian(x.data(), 8), LoadBigEndian(x.data() + 8, 8), p.cas,
                          p.vbucket, std::move(p.key));
      return false;
    case cmd::kDcpStreamEnd:
      *end = StreamEndStatusError(static_cast<std::uint32_t>(LoadBigEndian(x.data(), 4)));
      return true;
    default:
      return false;
  }
}

Result<std::shared_ptr<PendingOp>> OpenStream(Agent& agent, std::uint16_t vb_id,
                                              DcpStreamAddFlag flags, VbUuid vb_uuid, SeqNo start,
                                              SeqNo end, SeqNo snap_start, SeqNo snap_end,
                                              std::shared_ptr<StreamObserver> observer,
                                              OpenStreamCallback cb) {
  MemdPacket packet;
  packet.magic = kReqMagic;
  packet.opcode = dcpcmd::kStreamReq;
  packet.vbucket = vb_id;
  packet.extras = StreamRequestExtras(flags, vb_uuid, start, end, snap_start, snap_end);

  // A response with the response magic is the server's reply to the stream request. An error
  // cancels the request and reaches `cb`; a success gives `cb` the failover log. Anything else is
  // a server-sent stream packet for the observer.
  auto handler = [vb_id, observer = std::move(observer), cb = std::move(cb)](
                     const std::shared_ptr<MemdQResponse>& response,
                     const std::shared_ptr<MemdQRequest>& request, const Error& err) {
    if (response && response->packet.magic == kResMagic) {
      if (err) {
        request->Cancel();
        cb({}, err);
        return;
      }
      cb(DecodeFailoverEntries(response->packet.value), Error());
      return;
    }
    // An error, or no response, outside the reply ends the stream through the observer.
    // ErrCliInternalError is used when no error was given.
    if (err || !response) {
      request->Cancel();
      observer->End(vb_id, err ? err : ErrCliInternalError());
      return;
    }
    // Cancelled first, so that the connection routes nothing more to it and a reopen
    // from End cannot race with this request's end.
    Error end;
    // End is reported only when DecodeStreamPacket ends the stream and this call's Cancel returns
    // true.
    if (DecodeStreamPacket(response->packet, std::move(response->read_ahead), vb_id, *observer,
                           &end) &&
        request->Cancel()) {
      observer->End(vb_id, end);
    }
  };
  auto request = std::make_shared<MemdQRequest>(std::move(packet), std::move(handler), true);
  request->has_key = false;
  request->replica_idx = 0;
  return agent.core().DispatchOp(request);
}

Result<std::shared_ptr<PendingOp>> GetFailoverLog(Agent& agent, std::uint16_t vb_id,
                                                  GetFailoverLogCallback cb) {
  MemdPacket packet;
  packet.magic = kReqMagic;
  packet.opcode = dcpcmd::kGetFailoverLog;
  packet.vbucket = vb_id;
  // The failover log is decoded from the value of the single reply.
  auto request = std::make_shared<MemdQRequest>(
      std::move(packet),
      [cb = std::move(cb)](const std::shared_ptr<MemdQResponse>& response,
                           const std::shared_ptr<MemdQRequest>&, const Error& err) {
        if (err || !response) {
          cb({}, err ? err : ErrCliInternalError());
          return;
        }
        cb(DecodeFailoverEntries(response->packet.value), Error());
      });
  request->has_key = false;
  return agent.core().DispatchOp(request);
}

// ---- statistics ----

bool MultiPendingOp::Cancel() {
  // Cancels every operation even after one fails. Returns true only if all of them cancelled, and
  // true for an empty list.
  bool all = true;
  for (const auto& op : ops) {
    if (!op->Cancel()) all = false;
  }
  return all;
}

namespace {

// What the per-server handlers of one statistics request share.
struct StatsState {
  std::mutex mu;
  StatsResult result;
  StatsExCallback cb;
  std::shared_ptr<OpTracer> trace;

  // Under `mu`.
  void Answered(const std::shared_ptr<MultiPendingOp>& multi) {
    // `cb` runs once, when CountAnswered returns true for the call that completes the count.
    if (!multi->CountAnswered()) return;
    trace->Finish();
    cb(&result, Error());
  }
};

}  // namespace

Result<std::shared_ptr<PendingOp>> StatsEx(Agent& agent, const StatsOptions& opts,
                                           StatsExCallback cb) {
  AgentCore& core = agent.core();
  auto trace = std::make_shared<OpTracer>(CreateOpTrace(
      core.Tracer(), core.NoRootTraceSpans(), core.Bucket(), "StatsEx", opts.TraceContext));
  std::shared_ptr<const RouteData> routing = core.RoutingInfo();
  // No table or no multiplexer: nothing is sent, and the trace is finished before ErrShutdown
  // returns.
  if (!routing || !routing->client_mux) {
    trace->Finish();
    return ErrShutdown();
  }
  const std::size_t n = routing->client_mux->NumPipelines();
  auto multi = std::make_shared<MultiPendingOp>(static_cast<std::uint32_t>(n));
  auto state = std::make_shared<StatsState>();
  state->cb = std::move(cb);
  state->trace = trace;

  // Held while requests are issued, so no handler counts before `ops` is complete and the
  // handlers see a finished list when they cancel.
  std::unique_lock issuing(state->mu);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string address = routing->client_mux->GetPipeline(static_cast<int>(i))->Address();
    MemdPacket packet;
    packet.magic = kReqMagic;
    packet.opcode = cmd::kStat;
    packet.key = opts.Key;
    // Handlers hold the multi-op weakly, so the returned operation owns it. Once the caller drops
    // it, a late handler cancels its own request and records nothing.
    std::weak_ptr<MultiPendingOp> weak_multi = multi;
    auto handler = [state, weak_multi, address](const std::shared_ptr<MemdQResponse>& response,
                                                const std::shared_ptr<MemdQRequest>& request,
                                                const Error& err) {
      std::shared_ptr<MultiPendingOp> multi = weak_multi.lock();
      if (!multi) {
        request->Cancel();
        return;
      }
      std::lock_guard lock(state->mu);
      // Answers are filed under the responder's address when it is known, else under the
      // pipeline's address from the table.
      const std::string& server =
          response && !response->source_addr.empty() ? response->source_addr : address;
      SingleServerStats& entry = state->result.Servers[server];
      if (err) {
        // Only the first error per server is kept; later ones are logged.
        if (!entry.Error) {
          entry.Error = err;
        } else {
          LogDebugf("Got additional error for stats: {}: {}", server, err.Message());
        }
        if (request->Cancel()) state->Answered(multi);
        return;
      }
      // A null response without an error changes nothing.
      if (!response) return;
      // A reply with an empty key ends this server's answer: the request is cancelled and counted.
      if (response->packet.key.empty()) {
        if (request->Cancel()) state->Answered(multi);
        return;
      }
      entry.Stats[response->packet.key] = response->packet.value;
    };
    auto request = std::make_shared<MemdQRequest>(std::move(packet), std::move(handler), true);
    request->trace.root = trace->RootContext();
    auto pending = DispatchOpToAddress(core, request, address);
    if (!pending.ok()) {
      // A server that cannot be reached is answered at once with its dispatch error. If it
      // completes the count, the callback runs on this thread, under `mu`.
      SingleServerStats& entry = state->result.Servers[address];
      entry.Error = pending.error();
      if (multi->CountAnswered()) {
        trace->Finish();
        state->cb(&state->result, Error());
      }
      continue;
    }
    multi->ops.push_back(*pending);
  }
  return std::shared_ptr<PendingOp>(multi);
}

Result<std::shared_ptr<PendingOp>> Stats(Agent& agent, const std::string& key,
                                         ServerStatsCallback cb) {
  StatsOptions opts;
  opts.Key = key;
  return StatsEx(agent, opts, [cb = std::move(cb)](const StatsResult* result, const Error&) {
    // The error is dropped, and the callback gets the per-server map, or null when there is no
    // result.
    cb(result ? &result->Servers : nullptr);
  });
}

// ---- dispatch to a named server ----

Result<std::shared_ptr<PendingOp>> DispatchOpToAddress(AgentCore& core,
                                                       const std::shared_ptr<MemdQRequest>& request,
                                                       const std::string& address) {
  // Owner and first-dispatch time are set as DispatchOp does, but the time comes from the steady
  // clock rather than the agent's clock.
  request->owner = core.weak_from_this();
  request->dispatch_time = std::chrono::steady_clock::now();
  if (Error err = DispatchDirectToAddress(core, request, address)) return err;
  return std::shared_ptr<PendingOp>(request);
}

Error DispatchDirectToAddress(AgentCore& core, const std::shared_ptr<MemdQRequest>& request,
                              const std::string& address) {
  {
    std::lock_guard lock(request->processing_lock);
    StartCmdTrace(core.Tracer(), request->trace, GetCommandName(request->packet.opcode),
                  request->retry_count.load());
  }
  // Only a request still at replica index 0 may be addressed. It is then marked with
  // kAddressedReplicaIdx before it is sent.
  if (request->replica_idx != 0) return ErrInvalidReplica();
  request->replica_idx = kAddressedReplicaIdx;
  for (;;) {
    // The table is read again on each pass, so a pipeline that closed during sending is retried
    // against the newest table.
    std::shared_ptr<const RouteData> routing = core.RoutingInfo();
    if (!routing || !routing->client_mux) return ErrShutdown();
    std::shared_ptr<MemdPipeline> pipeline;
    for (std::size_t i = 0; i < routing->client_mux->NumPipelines(); ++i) {
      const auto& p = routing->client_mux->GetPipeline(static_cast<int>(i));
      if (p->Address() == address) {
        pipeline = p;
        break;
      }
    }
    // An address missing from the current table fails at once rather than waiting for a new table.
    if (!pipeline) return ErrInvalidServer();
    Error err = pipeline->SendRequest(request);
    if (err.Is(ErrPipelineClosed())) continue;
    // A full pipeline is reported as overload, not retried.
    if (err.Is(ErrPipelineFull())) return ErrOverload();
    return err;
  }
}

}  // namespace nvkitcore
