#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "nvkitcore/agent_config.h"
#include "nvkitcore/agent_core.h"
#include "nvkitcore/pending_op.h"
#include "nvkitcore/tracing.h"

namespace nvkitcore {

using Cas = std::uint64_t;
using VbUuid = std::uint64_t;
using SeqNo = std::uint64_t;

struct MutationToken {
  std::uint16_t VbId = 0;
  nvkitcore::VbUuid VbUuid = 0;
  nvkitcore::SeqNo SeqNo = 0;
  friend bool operator==(const MutationToken&, const MutationToken&) = default;
};

struct StoreResult {
  nvkitcore::Cas Cas = 0;
  nvkitcore::MutationToken MutationToken;
};
struct DeleteResult {
  nvkitcore::Cas Cas = 0;
  nvkitcore::MutationToken MutationToken;
};
struct SetMetaResult {
  nvkitcore::Cas Cas = 0;
  nvkitcore::MutationToken MutationToken;
};
struct DeleteMetaResult {
  nvkitcore::Cas Cas = 0;
  nvkitcore::MutationToken MutationToken;
};

struct SetOptions {
  std::string Key;
  std::string Value;
  std::uint32_t Flags = 0;
  std::uint8_t Datatype = 0;
  std::uint32_t Expiry = 0;
  nvkitcore::TraceContext TraceContext;
};

struct DeleteOptions {
  std::string Key;
  nvkitcore::Cas Cas = 0;
  nvkitcore::TraceContext TraceContext;
};

// The options of both with-metadata writes (the two differ only in the opcode).
struct SetMetaOptions {
  std::string Key;
  std::string Value;
  std::string Extra;  // extra metadata, sent inside the extras after its length
  std::uint8_t Datatype = 0;
  std::uint32_t Options = 0;
  std::uint32_t Flags = 0;
  std::uint32_t Expiry = 0;
  nvkitcore::Cas Cas = 0;
  std::uint64_t RevNo = 0;
  nvkitcore::TraceContext TraceContext;  // not used: these writes start their span without a parent
};
using DeleteMetaOptions = SetMetaOptions;

using StoreCallback =
    std::function<void(Cas cas, const MutationToken& token, const backup::utils::Error& err)>;
using RemoveCallback = StoreCallback;
using StoreExCallback =
    std::function<void(const std::optional<StoreResult>& result, const backup::utils::Error& err)>;
using DeleteExCallback =
    std::function<void(const std::optional<DeleteResult>& result, const backup::utils::Error& err)>;
using SetMetaExCallback = std::function<void(const std::optional<SetMetaResult>& result,
                                             const backup::utils::Error& err)>;
using DeleteMetaExCallback = std::function<void(const std::optional<DeleteMetaResult>& result,
                                                const backup::utils::Error& err)>;

// Agent is one connection set to one bucket of the cluster: routing table, per-server
// pipelines, configuration poller. Created bootstrapped by CreateAgent; Close (or the
// destructor) shuts it down. Operations may be called from any thread; each returns at
// once with a pending operation, or with an immediate error after which its callback never
// runs. Callbacks run on connection threads (or the thread that fails the request) and
// must neither block for long nor close the agent. After Close has returned no callback of
// the agent runs any more.
class Agent {
 public:
  explicit Agent(std::shared_ptr<AgentCore> core) : core_(std::move(core)) {}
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Shuts the agent down: every queued request fails with ErrShutdown(), every request on
  // the wire with ErrNetwork(); ErrShutdown() when it was closed already.
  backup::utils::Error Close();
  // Query-service endpoints of the current routing table; empty once closed.
  std::vector<std::string> ZqlEps() const { return core_->ZqlEps(); }

  backup::utils::Result<std::shared_ptr<PendingOp>> Set(const std::string& key,
                                                        const std::string& value,
                                                        std::uint32_t flags, std::uint32_t expiry,
                                                        StoreCallback cb);
  backup::utils::Result<std::shared_ptr<PendingOp>> Remove(const std::string& key, Cas cas,
                                                           RemoveCallback cb);
  backup::utils::Result<std::shared_ptr<PendingOp>> SetMeta(
      const std::string& key, const std::string& value, const std::string& extra,
      std::uint8_t datatype, std::uint32_t options, std::uint32_t flags, std::uint32_t expiry,
      Cas cas, std::uint64_t rev_no, StoreCallback cb);
  backup::utils::Result<std::shared_ptr<PendingOp>> DeleteMeta(
      const std::string& key, const std::string& value, const std::string& extra,
      std::uint8_t datatype, std::uint32_t options, std::uint32_t flags, std::uint32_t expiry,
      Cas cas, std::uint64_t rev_no, RemoveCallback cb);
  // The two stores again, with the value shared instead of copied: a caller that keeps
  // the bytes for a retry holds them once however many attempts are in flight.
  backup::utils::Result<std::shared_ptr<PendingOp>> Set(const std::string& key,
                                                        std::shared_ptr<const std::string> value,
                                                        std::uint32_t flags, std::uint32_t expiry,
                                                        StoreCallback cb);
  backup::utils::Result<std::shared_ptr<PendingOp>> SetMeta(
      const std::string& key, std::shared_ptr<const std::string> value, const std::string& extra,
      std::uint8_t datatype, std::uint32_t options, std::uint32_t flags, std::uint32_t expiry,
      Cas cas, std::uint64_t rev_no, StoreCallback cb);

  backup::utils::Result<std::shared_ptr<PendingOp>> SetEx(SetOptions opts, StoreExCallback cb);
  backup::utils::Result<std::shared_ptr<PendingOp>> DeleteEx(DeleteOptions opts,
                                                             DeleteExCallback cb);
  backup::utils::Result<std::shared_ptr<PendingOp>> SetMetaEx(SetMetaOptions opts,
                                                              SetMetaExCallback cb);
  backup::utils::Result<std::shared_ptr<PendingOp>> DeleteMetaEx(DeleteMetaOptions opts,
                                                                 DeleteMetaExCallback cb);

  // Routes and queues a request built by the caller (for operations of other modules).
  backup::utils::Result<std::shared_ptr<PendingOp>> DispatchOp(
      const std::shared_ptr<MemdQRequest>& request) {
    return core_->DispatchOp(request);
  }

  const std::string& ClientId() const { return core_->ClientId(); }
  AgentCore& core() { return *core_; }
  const std::shared_ptr<AgentCore>& core_ptr() const { return core_; }

 private:
  std::shared_ptr<AgentCore> core_;
};

// Builds an agent from `config` and bootstraps it: the bucket's configuration over a KV
// connection, or else from the HTTP configuration stream; then the first routing table and
// the configuration poller. Blocks the caller until then (at most the connect time-out,
// 60 s by default). A KV server refusing authentication or access ends it with that error
// at once. `clock` (the steady one when empty) times the agent's deadlines and waits.
backup::utils::Result<std::shared_ptr<Agent>> CreateAgent(
    const AgentConfig& config, std::shared_ptr<backup::utils::Clock> clock = nullptr);
// The same with a normalised configuration and an explicit per-connection hook.
backup::utils::Result<std::shared_ptr<Agent>> CreateAgentWithHook(
    const AgentConfig& config, MemdInitFunc init,
    std::shared_ptr<backup::utils::Clock> clock = nullptr);

}  // namespace nvkitcore
