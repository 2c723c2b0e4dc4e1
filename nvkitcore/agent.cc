/*
 * Implements the agent's key-value writes. Each public form fills an options record, builds a
 * request packet from it, and passes the packet, a result type and a callback to IssueWrite.
 * IssueWrite refuses over-long keys, starts a trace only when tracing is enabled, wraps packet,
 * trace record and callback in one WriteRequest, and dispatches it through the shared AgentCore.
 * On the answer, WriteRequest reads the CAS and, from long enough extras, a mutation token, then
 * ends the trace and calls back. CreateAgent normalises the configuration and installs a
 * per-connection hook that runs its authentication handler.
 */
#include "nvkitcore/agent.h"

#include "nvkitcore/agent_auth.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/memd_packet.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

namespace {

// Extras of the two with-metadata writes: flags, expiry, revision, CAS, options, the
// extra metadata's length and the extra metadata itself.
std::string MetaExtras(const SetMetaOptions& o) {
  std::string extras;
  // The fixed part is 30 bytes: 4 + 4 + 8 + 8 + 4 + 2 for the fields appended below, followed by
  // the extra metadata.
  extras.reserve(30 + o.Extra.size());
  AppendBigEndian(extras, o.Flags, 4);
  AppendBigEndian(extras, o.Expiry, 4);
  AppendBigEndian(extras, o.RevNo, 8);
  AppendBigEndian(extras, o.Cas, 8);
  AppendBigEndian(extras, o.Options, 4);
  // The length field is two bytes wide, so only the low 16 bits of the size are written; a
  // 300-byte Extra is written as 0x012C.
  AppendBigEndian(extras, o.Extra.size() & 0xffff, 2);
  extras += o.Extra;
  return extras;
}

// A write's request together with its operation record and the caller's callback, made
// in one allocation. The callback the request carries is a plain function that finds the
// rest in the request it is handed, so it needs no allocation of its own either.
template <class R, class Cb>
class WriteRequest final : public MemdQRequest {
 public:
  WriteRequest(MemdPacket packet, std::shared_ptr<OpTracer> op, Cb cb)
      : MemdQRequest(std::move(packet), &WriteRequest::Answer),
        op_(std::move(op)),
        cb_(std::move(cb)) {}

 private:
  static void Answer(const std::shared_ptr<MemdQResponse>& response,
                     const std::shared_ptr<MemdQRequest>& request, const Error& err) {
    // The cast holds because Answer is private to each instantiation and is passed only by this
    // class's constructor. Every request carrying it is therefore a WriteRequest<R, Cb> of the
    // same R and Cb.
    static_cast<WriteRequest&>(*request).Finish(response, err);
  }

  void Finish(const std::shared_ptr<MemdQResponse>& response, const Error& err) {
    // A missing response without an error is still a failure: it is reported with
    // ErrCliInternalError(), so the callback never receives an empty result together with no
    // error.
    if (err || !response) {
      // The trace is ended before the callback runs, in both paths, so the time the callback takes
      // is not counted in the span.
      if (op_) op_->Finish();
      cb_(std::nullopt, err ? err : ErrCliInternalError());
      return;
    }
    R result;
    result.Cas = response->packet.cas;
    const std::string& extras = response->packet.extras;
    // Extras shorter than 16 bytes leave the token zeroed. Otherwise bytes 0 to 7 are the vbucket
    // UUID and bytes 8 to 15 the sequence number, both big-endian.
    if (extras.size() >= 16) {
      // The vbucket id comes from the request packet held by the base class, not from the
      // response.
      result.MutationToken.VbId = packet.vbucket;
      result.MutationToken.VbUuid = LoadBigEndian(extras.data(), 8);
      result.MutationToken.SeqNo = LoadBigEndian(extras.data() + 8, 8);
    }
    if (op_) op_->Finish();
    cb_(result, Error());
  }

  // Null when tracing is off, and every use checks it first.
  const std::shared_ptr<OpTracer> op_;
  Cb cb_;
};

// Builds, traces and dispatches one write; `R` is the result record handed to `cb`.
template <class R, class Cb>
Result<std::shared_ptr<PendingOp>> IssueWrite(AgentCore& core, std::string_view span_name,
                                              TraceContext parent, MemdPacket packet, Cb cb) {
  // Such a request could not be encoded: refused here, it is the caller's final error
  // instead of a connection torn down under it and a write retried until its budget ends.
  if (packet.key.size() > KeyTooLongError::kMaxLength) {
    return backup::utils::MakeError<KeyTooLongError>(packet.key.size());
  }
  // Without a tracer of the caller's the spans would record nothing: none are made, and
  // no operation record is kept either (the common case, one allocation per write less).
  std::shared_ptr<OpTracer> op;
  if (core.TracingEnabled()) {
    op = std::make_shared<OpTracer>(
        CreateOpTrace(core.Tracer(), core.NoRootTraceSpans(), core.Bucket(), span_name, parent));
  }
  std::shared_ptr<MemdQRequest> request =
      std::make_shared<WriteRequest<R, Cb>>(std::move(packet), op, std::move(cb));
  request->has_key = true;
  request->replica_idx = 0;
  // The trace root is set before DispatchOp, because once dispatched the request may be answered
  // on a connection thread at any time.
  if (op) request->trace.root = op->RootContext();
  auto pending = core.DispatchOp(request);
  // A refused dispatch never runs the callback, so the trace is ended here. After a successful
  // dispatch, Finish ends it.
  if (!pending.ok() && op) op->Finish();
  return pending;
}

// Only magic, opcode and key are set here. The other header fields keep MemdPacket's defaults
// until the caller fills them.
MemdPacket RequestPacket(CommandCode opcode, std::string key) {
  MemdPacket p;
  p.magic = kReqMagic;
  p.opcode = opcode;
  p.key = std::move(key);
  return p;
}

// Adapts a front form's three-argument callback to the optional-result form WriteRequest calls. On
// failure it passes CAS 0 and an empty token with the error; otherwise it passes the result's CAS
// and token with no error.
template <class R>
auto Front(std::function<void(Cas, const MutationToken&, const Error&)> cb) {
  return [cb = std::move(cb)](const std::optional<R>& result, const Error& err) {
    if (!result) {
      cb(0, MutationToken{}, err);
      return;
    }
    cb(result->Cas, result->MutationToken, Error());
  };
}

// Takes the options by reference because Key and Value are moved out of them. The caller must not
// rely on those two fields afterwards.
MemdPacket SetPacket(SetOptions& opts) {
  MemdPacket p = RequestPacket(cmd::kSet, std::move(opts.Key));
  p.datatype = opts.Datatype;
  p.value = std::move(opts.Value);
  // Set extras are 8 bytes: flags, then expiry, each 4-byte big-endian.
  AppendBigEndian(p.extras, opts.Flags, 4);
  AppendBigEndian(p.extras, opts.Expiry, 4);
  return p;
}

MemdPacket DeletePacket(DeleteOptions& opts) {
  MemdPacket p = RequestPacket(cmd::kDelete, std::move(opts.Key));
  // A delete carries no extras and no value, only the key and the caller's CAS.
  p.cas = opts.Cas;
  return p;
}

// Set-with-metadata and delete-with-metadata differ only in their opcode.
template <class Options>
MemdPacket MetaPacket(CommandCode opcode, Options& opts) {
  MemdPacket p = RequestPacket(opcode, std::move(opts.Key));
  p.datatype = opts.Datatype;
  // MetaExtras reads Extra and the numeric fields before Value is moved out below. It never reads
  // Key, which has already been moved.
  p.extras = MetaExtras(opts);
  p.value = std::move(opts.Value);
  return p;
}

}  // namespace

// Closing in the destructor means that dropping the agent shuts it down. After an explicit Close,
// this call returns ErrShutdown(), which is discarded.
Agent::~Agent() { Close(); }

Error Agent::Close() { return core_->Close(); }

Result<std::shared_ptr<PendingOp>> Agent::SetEx(SetOptions opts, StoreExCallback cb) {
  // The order in which arguments are evaluated does not matter here: SetPacket moves only Key and
  // Value, and the trace context is copied from a field it leaves alone.
  return IssueWrite<StoreResult>(*core_, "SetEx", opts.TraceContext, SetPacket(opts),
                                 std::move(cb));
}

Result<std::shared_ptr<PendingOp>> Agent::DeleteEx(DeleteOptions opts, DeleteExCallback cb) {
  return IssueWrite<DeleteResult>(*core_, "DeleteEx", opts.TraceContext, DeletePacket(opts),
                                  std::move(cb));
}

Result<std::shared_ptr<PendingOp>> Agent::SetMetaEx(SetMetaOptions opts, SetMetaExCallback cb) {
  return IssueWrite<SetMetaResult>(*core_, "GetMetaEx", TraceContext{},
                                   MetaPacket(cmd::kSetMeta, opts), std::move(cb));
}

Result<std::shared_ptr<PendingOp>> Agent::DeleteMetaEx(DeleteMetaOptions opts,
                                                       DeleteMetaExCallback cb) {
  return IssueWrite<DeleteMetaResult>(*core_, "GetMetaEx", TraceContext{},
                                      MetaPacket(cmd::kDelMeta, opts), std::move(cb));
}

// The front forms hand their callback's adapter to the write as it is, rather than
// wrapped in the option form's callback type: one allocation per write less.
Result<std::shared_ptr<PendingOp>> Agent::Set(const std::string& key, const std::string& value,
                                              std::uint32_t flags, std::uint32_t expiry,
                                              StoreCallback cb) {
  // Key and value are copied once into the options, and SetPacket then moves them into the packet.
  SetOptions o;
  o.Key = key;
  o.Value = value;
  o.Flags = flags;
  o.Expiry = expiry;
  // o.TraceContext is default-constructed, so the span starts without a parent.
  return IssueWrite<StoreResult>(*core_, "SetEx", o.TraceContext, SetPacket(o),
                                 Front<StoreResult>(std::move(cb)));
}

Result<std::shared_ptr<PendingOp>> Agent::Remove(const std::string& key, Cas cas,
                                                 RemoveCallback cb) {
  DeleteOptions o;
  o.Key = key;
  o.Cas = cas;
  return IssueWrite<DeleteResult>(*core_, "DeleteEx", o.TraceContext, DeletePacket(o),
                                  Front<DeleteResult>(std::move(cb)));
}

Result<std::shared_ptr<PendingOp>> Agent::SetMeta(const std::string& key, const std::string& value,
                                                  const std::string& extra, std::uint8_t datatype,
                                                  std::uint32_t options, std::uint32_t flags,
                                                  std::uint32_t expiry, Cas cas,
                                                  std::uint64_t rev_no, StoreCallback cb) {
  SetMetaOptions o;
  o.Key = key;
  o.Value = value;
  o.Extra = extra;
  o.Datatype = datatype;
  o.Options = options;
  o.Flags = flags;
  o.Expiry = expiry;
  o.Cas = cas;
  o.RevNo = rev_no;
  return IssueWrite<SetMetaResult>(*core_, "GetMetaEx", TraceContext{},
                                   MetaPacket(cmd::kSetMeta, o),
                                   Front<SetMetaResult>(std::move(cb)));
}

Result<std::shared_ptr<PendingOp>> Agent::DeleteMeta(
    const std::string& key, const std::string& value, const std::string& extra,
    std::uint8_t datatype, std::uint32_t options, std::uint32_t flags, std::uint32_t expiry,
    Cas cas, std::uint64_t rev_no, RemoveCallback cb) {
  DeleteMetaOptions o;
  o.Key = key;
  o.Value = value;
  o.Extra = extra;
  o.Datatype = datatype;
  o.Options = options;
  o.Flags = flags;
  o.Expiry = expiry;
  o.Cas = cas;
  o.RevNo = rev_no;
  return IssueWrite<DeleteMetaResult>(*core_, "GetMetaEx", TraceContext{},
                                      MetaPacket(cmd::kDelMeta, o),
                                      Front<DeleteMetaResult>(std::move(cb)));
}

Result<std::shared_ptr<PendingOp>> Agent::Set(const std::string& key,
                                              std::shared_ptr<const std::string> value,
                                              std::uint32_t flags, std::uint32_t expiry,
                                              StoreCallback cb) {
  SetOptions o;
  o.Key = key;
  o.Flags = flags;
  o.Expiry = expiry;
  // The options' Value stays empty, so SetPacket sets an empty inline value and the bytes are
  // carried by shared_value instead.
  MemdPacket p = SetPacket(o);
  p.shared_value = std::move(value);
  return IssueWrite<StoreResult>(*core_, "SetEx", o.TraceContext, std::move(p),
                                 Front<StoreResult>(std::move(cb)));
}

Result<std::shared_ptr<PendingOp>> Agent::SetMeta(const std::string& key,
                                                  std::shared_ptr<const std::string> value,
                                                  const std::string& extra, std::uint8_t datatype,
                                                  std::uint32_t options, std::uint32_t flags,
                                                  std::uint32_t expiry, Cas cas,
                                                  std::uint64_t rev_no, StoreCallback cb) {
  SetMetaOptions o;
  o.Key = key;
  o.Extra = extra;
  o.Datatype = datatype;
  o.Options = options;
  o.Flags = flags;
  o.Expiry = expiry;
  o.Cas = cas;
  o.RevNo = rev_no;
  // As in the shared Set, Value is left empty and the bytes go in shared_value after MetaPacket
  // has built the extras.
  MemdPacket p = MetaPacket(cmd::kSetMeta, o);
  p.shared_value = std::move(value);
  return IssueWrite<SetMetaResult>(*core_, "GetMetaEx", TraceContext{}, std::move(p),
                                   Front<SetMetaResult>(std::move(cb)));
}

Result<std::shared_ptr<Agent>> CreateAgentWithHook(const AgentConfig& config, MemdInitFunc init,
                                                   std::shared_ptr<backup::utils::Clock> clock) {
  auto core = AgentCore::Create(config, std::move(init), std::move(clock));
  // A failure of AgentCore::Create is passed up unchanged, and no agent is built.
  if (!core.ok()) return core.error();
  return std::make_shared<Agent>(std::move(*core));
}

Result<std::shared_ptr<Agent>> CreateAgent(const AgentConfig& config,
                                           std::shared_ptr<backup::utils::Clock> clock) {
  // The factory given to NormalizeAgentConfig captures only whether TLS is configured, not the
  // whole config.
  const bool tls = config.TlsConfig.has_value();
  AgentConfig normalized =
      NormalizeAgentConfig(config, [tls](std::shared_ptr<AuthProvider> auth, std::string bucket) {
        return MakeDefaultAuthHandler(std::move(auth), std::move(bucket), tls);
      });
  // The handler is copied out of the normalised config, so the hook owns its own copy.
  AuthFunc handler = normalized.AuthHandler;
  MemdInitFunc hook = [handler](SyncClient& client, SyncDeadline deadline) -> Error {
    // Without an auth handler, the hook succeeds without doing anything.
    if (!handler) return Error();
    return handler(client, deadline);
  };
  return CreateAgentWithHook(normalized, std::move(hook), std::move(clock));
}

}  // namespace nvkitcore
