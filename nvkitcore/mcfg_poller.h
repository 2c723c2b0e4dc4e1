#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "backup/utils/clock.h"
#include "backup/utils/signal.h"
#include "backup/utils/thread.h"
#include "nvkitcore/config_poller.h"
#include "nvkitcore/route_data.h"
#include "nvkitcore/sync_client.h"

namespace nvkitcore {

// McfgPoller keeps an agent that bootstrapped over KV in step with the cluster: once a
// period it asks the data servers, one after the other through their pipelines, for the
// bucket's configuration, and hands the first one that parses to the agent. Consecutive
// cycles go on from the server asked last, so the servers take turns; the first server
// is picked at random. It reads the agent's routing table and ends when the table is gone.
//
// Created running by the agent's bootstrap; the agent owns it and closes it first when it
// closes. Its thread is its own.
class McfgPoller final : public ConfigPoller {
 public:
  using Duration = std::chrono::nanoseconds;

  McfgPoller(const RouteDataPtr& routing, Duration poll_period, Duration max_wait,
             std::shared_ptr<backup::utils::Clock> clock, ConfigSink sink);
  ~McfgPoller() override;

  void Close() override;

 private:
  void Run();
  // One cycle's configuration: the first server from after `node_idx_` that gives one.
  std::optional<CfgBucket> Poll(const RouteData& routing);

  const RouteDataPtr& routing_;
  const Duration poll_period_;
  const Duration max_wait_;
  const std::shared_ptr<backup::utils::Clock> clock_;
  const ConfigSink sink_;
  int node_idx_ = -1;  // the server asked last; poller thread only
  std::minstd_rand rng_;
  backup::utils::Signal stop_;
  std::mutex request_mu_;          // guards request_
  SyncClient* request_ = nullptr;  // the configuration request in progress
  backup::utils::Thread thread_;   // last: it starts once everything above exists
};

}  // namespace nvkitcore
