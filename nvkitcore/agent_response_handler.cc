/*
 * Decides what each memcached answer to a request means before the request's callback runs. A
 * not-my-vbucket answer to a request this agent owns passes the configuration in its body to the
 * config sink. The request is then rescheduled after the fixed NMV delay. A status whose error-map
 * entry carries "auto-retry" is rescheduled with the map's backoff while the time since first
 * dispatch stays within the map's budget. Any other status becomes an Error, built by
 * MakeMemdError from the status table, the map entry and, with enhanced errors on, the JSON body.
 * All rescheduling goes through WaitAndRetryOperation, which either requeues at once or hands the
 * request to the RetryScheduler.
 */
#include "nvkitcore/agent_response_handler.h"

#include "nvkitcore/cfg_bucket.h"
#include "nvkitcore/enhanced_error.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"

namespace nvkitcore {

using backup::utils::Error;

namespace {

// Tested as a bit mask, so other datatype bits set alongside it still select the JSON error-body
// path.
constexpr std::uint8_t kDatatypeJson = 0x01;

}  // namespace

AgentResponseHandler::AgentResponseHandler(const void* agent, Settings settings,
                                           const KvErrorMapPtr& error_map,
                                           const backup::utils::Clock& clock,
                                           RetryScheduler& retries, Requeue requeue,
                                           ConfigSink update_config)
    : agent_(agent),
      settings_(settings),
      error_map_(error_map),
      clock_(clock),
      retries_(retries),
      requeue_(std::move(requeue)),
      update_config_(std::move(update_config)) {}

bool AgentResponseHandler::HandleOpRoutingResp(const std::shared_ptr<MemdQResponse>& response,
                                               const std::shared_ptr<MemdQRequest>& request,
                                               Error& err) {
  // A null response, or one without the response magic, is not handled here: false is returned and
  // `err` is left as the caller passed it.
  if (!response || response->packet.magic != kResMagic) return false;
  const MemdPacket& packet = response->packet;
  // Only requests the agent dispatched can be sent again through its routing table; the
  // synchronous requests of connection bootstraps and pollers are bound to their server.
  const bool ours = request->owner.lock().get() == agent_;
  // A not-my-vbucket answer to a request the agent does not own is not retried; it falls through
  // to the error map and becomes an error like any other status.
  if (packet.status == kStatusNotMyVBucket && ours) {
    HandleOpNmv(response, request);
    return true;
  }
  if (packet.status == kStatusSuccess) {
    // Clears any error the caller preset, so the callback sees success.
    err = Error();
    return false;
  }
  // Empty when error maps are off, no map is installed yet, or the map has no entry for this
  // status.
  std::optional<KvErrorMapError> entry = GetKvErrMapData(packet.status);
  if (entry && ours) {
    // Only the "auto-retry" attribute matters. Exceeding the budget breaks out of the loop to the
    // error path. Example: constant 50 ms delay, 1000 ms budget; dispatched now, 0 + 50 <= 1000,
    // so the request is retried. Dispatched 980 ms ago, 980 + 50 > 1000, so the status's error is
    // returned.
    for (const std::string& attribute : entry->Attributes) {
      if (attribute != "auto-retry") continue;
      // The delay is computed from the count before this retry increments it.
      const auto delay = entry->Retry.CalculateRetryDelay(request->retry_count.load());
      const auto elapsed = clock_.Now() - request->dispatch_time;
      const auto budget = std::chrono::milliseconds(entry->Retry.MaxDuration);
      // Strictly greater: a retry that lands exactly on the budget is still made. With a budget of
      // 0, any elapsed time refuses the retry.
      if (elapsed + delay > budget) break;
      request->retry_count.fetch_add(1);
      WaitAndRetryOperation(request, delay);
      return true;
    }
  }
  // Points into `entry`, which lives until the function returns, so the pointer outlives every use
  // below.
  const KvErrorMapError* entry_ptr = entry ? &*entry : nullptr;
  if (packet.datatype & kDatatypeJson) {
    err = MakeMemdError(packet.status, entry_ptr, &packet.value);
    const KvError* kv = err.As<KvError>();
    // Errors in reference form with codes 0x00 to 0x02 are not logged; every other error built
    // from a JSON body is logged at debug level.
    const bool quiet = kv != nullptr && kv->form() == KvError::Form::kReference &&
                       (kv->Code() == 0x00 || kv->Code() == 0x01 || kv->Code() == 0x02);
    if (!quiet) LogDebugf("detailed error: {}", err.Message());
  } else {
    // A value not marked as JSON is never parsed as an error body.
    err = MakeMemdError(packet.status, entry_ptr, nullptr);
  }
  return false;
}

void AgentResponseHandler::HandleOpNmv(const std::shared_ptr<MemdQResponse>& response,
                                       const std::shared_ptr<MemdQRequest>& request) {
  // The host comes from the answering server's address; ParseConfig needs it to resolve the
  // configuration in the body.
  auto host = HostFromHostPort(response->source_addr);
  if (!host.ok()) {
    LogErrorf("NMV response source address was invalid, skipping config update");
  } else {
    auto config = ParseConfig(response->packet.value, *host);
    // Installed by the agent's applier: this is a connection's reader thread, which the
    // change may have to wait for.
    if (config.ok()) update_config_(std::move(*config));
  }
  // The retry happens whether or not the configuration was usable. It does not add to retry_count,
  // so NMV retries do not use up an error-map retry budget.
  WaitAndRetryNmv(request);
}

void AgentResponseHandler::WaitAndRetryNmv(const std::shared_ptr<MemdQRequest>& request) {
  // With the default delay of 0, this requeues at once on the calling thread.
  WaitAndRetryOperation(request, settings_.nmv_retry_delay);
}

void AgentResponseHandler::WaitAndRetryOperation(const std::shared_ptr<MemdQRequest>& request,
                                                 Duration delay) {
  // A zero or negative delay requeues synchronously on the calling thread; only a positive delay
  // goes through the scheduler.
  if (delay.count() <= 0) {
    requeue_(request);
    return;
  }
  retries_.Schedule(request, delay);
}

// Returns a copy of the entry, so the caller does not depend on the map that `Get` returned
// staying installed.
std::optional<KvErrorMapError> AgentResponseHandler::GetKvErrMapData(StatusCode status) const {
  if (!settings_.use_kv_error_maps) return std::nullopt;
  std::shared_ptr<const KvErrorMap> map = error_map_.Get();
  if (!map) return std::nullopt;
  auto it = map->Errors.find(status);
  if (it == map->Errors.end()) return std::nullopt;
  return it->second;
}

Error AgentResponseHandler::MakeMemdError(StatusCode status, const KvErrorMapError* entry,
                                          const std::string* body) const {
  // Success yields the empty error whatever the map or body holds.
  if (status == kStatusSuccess) return Error();
  if (settings_.use_enhanced_errors) {
    std::string name, description;
    // Without a map entry the name stays empty. For example, key-not-found with context "ctx" and
    // ref "r1" reads "key not found (, context: ctx, ref: r1)".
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
  // Without enhanced errors, a known status table error wins, then the map entry (e.g. "a weird
  // status (EWEIRD)"), then a generic error carrying the numeric status.
  MemdErrorLookup found = FindMemdError(status);
  if (found.found && found.error) return found.error;
  if (entry) return NewKvErrorCopy(status, entry->Name, entry->Description);
  return NewSimpleError(status);
}

}  // namespace nvkitcore
