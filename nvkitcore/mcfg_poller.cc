/*
 * Runs a background thread that, once per poll period, asks the routing table's data servers in
 * turn for the bucket configuration and hands the first one that parses to the sink. The
 * constructor starts the thread. Close sets the stop signal, aborts any request in flight and
 * joins the thread. `node_idx_` and `rng_` are touched only by the poller thread. `request_` is
 * the one field shared with Close, and `request_mu_` guards it.
 */
#include "nvkitcore/mcfg_poller.h"

#include "nvkitcore/logging.h"
#include "nvkitcore/memd_client_mux.h"

namespace nvkitcore {

using backup::utils::Error;

McfgPoller::McfgPoller(const RouteDataPtr& routing, Duration poll_period, Duration max_wait,
                       std::shared_ptr<backup::utils::Clock> clock, ConfigSink sink)
    : routing_(routing),
      poll_period_(poll_period),
      max_wait_(max_wait),
      clock_(std::move(clock)),
      sink_(std::move(sink)),
      rng_(std::random_device{}()),
      thread_("MCFG poller", [this] { Run(); }) {}

McfgPoller::~McfgPoller() { Close(); }

void McfgPoller::Close() {
  // Closing the stop signal before taking the lock means Poll either sees it at its locked check
  // and returns, or has already registered its request, which is then aborted here.
  stop_.Close();
  {
    std::lock_guard lock(request_mu_);
    if (request_) request_->Abort();
  }
  // The join comes after the abort, so a blocked request ends at once and the thread can exit.
  thread_.Join();
}

void McfgPoller::Run() {
  LogDebugf("MCFG Looper starting.");
  for (;;) {
    // Each cycle waits a whole period from when it starts waiting; closing ends the wait.
    clock_->WaitUntil(stop_, clock_->Now() + poll_period_);
    if (stop_.IsClosed()) break;
    std::shared_ptr<const RouteData> routing = routing_.Get();
    // A routing table that is gone ends the loop for good.
    if (!routing) break;
    std::optional<CfgBucket> config = Poll(*routing);
    // A configuration fetched while closing is dropped, so once Close has joined the thread, the
    // sink is never called again.
    if (stop_.IsClosed()) break;
    if (!config) {
      LogDebugf("MCFGPOLL: Failed to retrieve config from any node.");
      continue;
    }
    LogDebugf("MCFGPOLL: Received new config");
    sink_(std::move(*config));
  }
}

std::optional<CfgBucket> McfgPoller::Poll(const RouteData& routing) {
  const int num_nodes =
      routing.client_mux ? static_cast<int>(routing.client_mux->NumPipelines()) : 0;
  if (num_nodes == 0) {
    LogDebugf("MCFGPOLL: No nodes available to poll");
    return std::nullopt;
  }
  // On the first poll the start is random, and the loop advances before asking. With 3 nodes and a
  // draw of 1, the servers asked are 2, 0, then 1. If the node count later shrinks, the modulo
  // wraps a stale index back into range.
  if (node_idx_ < 0) node_idx_ = std::uniform_int_distribution<int>(0, num_nodes - 1)(rng_);
  for (int tries = 0; tries < num_nodes; ++tries) {
    node_idx_ = (node_idx_ + 1) % num_nodes;
    std::shared_ptr<MemdPipeline> pipeline = routing.client_mux->GetPipeline(node_idx_);
    SyncClient sync(std::make_shared<MemdPipelineSenderWrap>(pipeline), clock_);
    {
      std::lock_guard lock(request_mu_);
      if (stop_.IsClosed()) return std::nullopt;
      // This points at a local; it is cleared under the lock before `sync` leaves scope, so Close
      // never aborts a dead client.
      request_ = &sync;
    }
    std::string text;
    Error err = sync.ExecMcfgRequest(clock_->Now() + max_wait_, text);
    {
      std::lock_guard lock(request_mu_);
      request_ = nullptr;
    }
    if (err) {
      LogDebugf("MCFGPOLL: Failed to retrieve MCFG config. {}", err.Message());
      continue;
    }
    auto host = HostFromHostPort(pipeline->Address());
    if (!host.ok()) {
      LogErrorf("MCFGPOLL: Failed to parse source address. {}", host.error().Message());
      continue;
    }
    auto parsed = ParseConfig(text, *host);
    if (!parsed.ok()) {
      LogDebugf("MCFGPOLL: Failed to parse MCFG config. {}", parsed.error().Message());
      continue;
    }
    return std::move(*parsed);
  }
  return std::nullopt;
}

}  // namespace nvkitcore
