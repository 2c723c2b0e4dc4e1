#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backup/utils/clock.h"
#include "backup/utils/error.h"
#include "nvkitcore/config_poller.h"
#include "nvkitcore/kv_error_map.h"
#include "nvkitcore/memd_request.h"
#include "nvkitcore/retry_scheduler.h"
#include "nvkitcore/status_codes.h"

namespace nvkitcore {

// AgentResponseHandler decides, for every answer to one of the agent's requests and before
// the request's callback, whether the answer ends the operation or the agent sends the
// request again: a not-my-vbucket answer hands its configuration to the agent and sends
// the request again after the agent's delay; a status that the server's error map marks
// for automatic retry is retried within the map's time budget, counted from the first
// dispatch. Every other status becomes the operation's error, from the status table, the
// error map and (with enhanced errors) the answer's error body; "locked" is an error of
// its own, which the status table classes for retrying.
//
// Owned by the agent; the connections' reader threads call it at the same time.
class AgentResponseHandler {
 public:
  using Duration = std::chrono::nanoseconds;
  using Requeue = std::function<void(const std::shared_ptr<MemdQRequest>&)>;

  struct Settings {
    bool use_kv_error_maps = false;
    bool use_enhanced_errors = false;
    Duration nmv_retry_delay{0};
  };

  // `agent` identifies the requests the agent dispatched (their owner); only those can be
  // sent again through its routing table. The references outlive the handler.
  AgentResponseHandler(const void* agent, Settings settings, const KvErrorMapPtr& error_map,
                       const backup::utils::Clock& clock, RetryScheduler& retries, Requeue requeue,
                       ConfigSink update_config);

  // True when the request was taken back to be sent again; otherwise `err` is the
  // operation's error.
  bool HandleOpRoutingResp(const std::shared_ptr<MemdQResponse>& response,
                           const std::shared_ptr<MemdQRequest>& request, backup::utils::Error& err);
  void HandleOpNmv(const std::shared_ptr<MemdQResponse>& response,
                   const std::shared_ptr<MemdQRequest>& request);
  // Re-queues now (no delay) or once the delay is over.
  void WaitAndRetryOperation(const std::shared_ptr<MemdQRequest>& request, Duration delay);
  void WaitAndRetryNmv(const std::shared_ptr<MemdQRequest>& request);
  std::optional<KvErrorMapError> GetKvErrMapData(StatusCode status) const;
  backup::utils::Error MakeMemdError(StatusCode status, const KvErrorMapError* entry,
                                     const std::string* body) const;

 private:
  const void* const agent_;
  const Settings settings_;
  const KvErrorMapPtr& error_map_;
  const backup::utils::Clock& clock_;
  RetryScheduler& retries_;
  const Requeue requeue_;
  const ConfigSink update_config_;
};

}  // namespace nvkitcore
