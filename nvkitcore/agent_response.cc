// Response handling of the agent: not-my-vbucket answers, error-map retries and the
// operation's error.

#include "nvkitcore/agent_core.h"
#include "nvkitcore/enhanced_error.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"

namespace nvkitcore {

using backup::utils::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Decides what happens to a request once its response arrives. HandleOpRoutingResp returns true
// when it has taken the request over for another try: either a not-my-vbucket answer, or an
// error-map entry marked auto-retry that still fits its budget. Otherwise it returns false, and
// the caller finishes the request with err. HandleOpNmv applies the config carried in the answer
// before the retry. WaitAndRetryOperation requeues at once for a zero delay and otherwise
// schedules through retries_. MakeMemdError builds the error from the status, an optional
// error-map entry and, for JSON bodies, the enhanced error detail.
constexpr std::uint8_t kDatatypeJson = 0x01;

bool IsWriteOpcode(CommandCode opcode) {
  return opcode == cmd::kSet || opcode == cmd::kReplace || opcode == cmd::kDelete;
}

}  // namespace

bool AgentCore::HandleOpRoutingResp(const std::shared_ptr<MemdQResponse>& response,
                                    const std::shared_ptr<MemdQRequest>& request, Error& err) {
  // A missing response, or one without the response magic, returns false and leaves err unchanged.
  if (!response || response->packet.magic != kResMagic) return false;
  MemdPacket& packet = response->packet;
  // The status is rewritten before any later check, so the error map and the final error see
  // KeyExists for set, replace and delete, and TmpFail for any other opcode.
  if (packet.status == kStatusLocked) {
    packet.status = IsWriteOpcode(request->packet.opcode) ? kStatusKeyExists : kStatusTmpFail;
  }
  // Only requests this agent dispatched can be sent again through its routing table; the
  // synchronous requests of connection bootstraps and pollers are bound to their server.
  const bool ours = request->owner.lock().get() == this;
  if (packet.status == kStatusNotMyVBucket && ours) {
    HandleOpNmv(response, request);
    return true;
  }
  if (packet.status == kStatusSuccess) {
    err = Error();
    return false;
  }
  std::optional<KvErrorMapError> entry = GetKvErrMapData(packet.status);
  if (entry && ours) {
    for (const std::string& attribute : entry->Attributes) {
      if (attribute != "auto-retry") continue;
      // The delay grows with retry_count. With MaxDuration 500 ms, 450 ms elapsed and a 100 ms
      // delay, 550 > 500, so the loop breaks and the error is returned instead.
      const auto delay = entry->Retry.CalculateRetryDelay(request->retry_count.load());
      const auto elapsed = Clock::now() - request->dispatch_time;
      const auto budget = std::chrono::milliseconds(entry->Retry.MaxDuration);
      if (elapsed + delay > budget) break;
      // The count is raised before scheduling, so the next failure computes its delay from the
      // next count.
      request->retry_count.fetch_add(1);
      WaitAndRetryOperation(request, delay);
      return true;
    }
  }
  const KvErrorMapError* entry_ptr = entry ? &*entry : nullptr;
  if (packet.datatype & kDatatypeJson) {
    err = MakeMemdError(packet.status, entry_ptr, &packet.value);
    const KvError* kv = err.As<KvError>();
    // Reference-form errors with codes 0x00, 0x01 or 0x02 are not logged.
    const bool quiet = kv != nullptr && kv->form() == KvError::Form::kReference &&
                       (kv->Code() == 0x00 || kv->Code() == 0x01 || kv->Code() == 0x02);
    if (!quiet) LogDebugf("detailed error: {}", err.Message());
  } else {
    err = MakeMemdError(packet.status, entry_ptr, nullptr);
  }
  return false;
}

void AgentCore::HandleOpNmv(const std::shared_ptr<MemdQResponse>& response,
                            const std::shared_ptr<MemdQRequest>& request) {
  // An unusable source address or config only skips the update; the request is retried either way.
  auto host = HostFromHostPort(response->source_addr);
  if (!host.ok()) {
    LogErrorf("NMV response source address was invalid, skipping config update");
  } else {
    auto config = ParseConfig(response->packet.value, *host);
    // Applied by the agent's applier: this is a connection's reader thread, which the
    // change may have to wait for.
    if (config.ok()) UpdateConfig(std::move(*config));
  }
  WaitAndRetryNmv(request);
}

void AgentCore::WaitAndRetryNmv(const std::shared_ptr<MemdQRequest>& request) {
  WaitAndRetryOperation(request, nmv_retry_delay_);
}

void AgentCore::WaitAndRetryOperation(const std::shared_ptr<MemdQRequest>& request,
                                      Duration delay) {
  // A zero or negative delay requeues at once instead of going through the retry scheduler.
  if (delay.count() <= 0) {
    RequeueDirect(request);
    return;
  }
  retries_.Schedule(request, delay);
}

std::size_t AgentCore::PendingRetries() const { return retries_.Pending(); }

// Returns a copy of the entry, or nullopt when error maps are disabled, none has been loaded, or
// the status has no entry.
std::optional<KvErrorMapError> AgentCore::GetKvErrMapData(StatusCode status) const {
  if (!use_kv_error_maps_) return std::nullopt;
  std::shared_ptr<const KvErrorMap> map = kv_error_map_.Get();
  if (!map) return std::nullopt;
  auto it = map->Errors.find(status);
  if (it == map->Errors.end()) return std::nullopt;
  return it->second;
}

Error AgentCore::MakeMemdError(StatusCode status, const KvErrorMapError* entry,
                               const std::string* body) const {
  if (status == kStatusSuccess) return Error();
  // With enhanced errors, the name comes only from an error-map entry; without one, the name is
  // empty and the description comes from GetMemdErrorDesc.
  if (use_enhanced_errors_) {
    std::string name, description;
    if (entry) {
      name = entry->Name;
      description = entry->Description;
    } else {
      description = std::string(GetMemdErrorDesc(status));
    }
    EnhancedErrorBody detail;
    if (body) detail = ParseEnhancedErrorBody(*body);
    return NewKvError(status, std::move(name), std::move(description), std::move(detail.Context),
                      std::move(detail.Ref));
  }
  // Otherwise the lookup order is: a predefined error for the status, then the error-map entry,
  // then a simple error with just the status.
  MemdErrorLookup found = FindMemdError(status);
  if (found.found && found.error) return found.error;
  if (entry) return NewKvErrorCopy(status, entry->Name, entry->Description);
  return NewSimpleError(status);
}

}  // namespace nvkitcore
