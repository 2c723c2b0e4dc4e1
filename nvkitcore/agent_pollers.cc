// The agent's configuration pollers: over KV (MCFG) and over the HTTP configuration stream.

#include <fmt/format.h>

#include <atomic>
#include <random>

#include "nvkitcore/agent_auth.h"
#include "nvkitcore/agent_core.h"
#include "nvkitcore/config_stream.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/http_stream.h"
#include "nvkitcore/logging.h"
#include "nvkitcore/memd_client_mux.h"

namespace nvkitcore {

using backup::utils::Error;
using Clock = std::chrono::steady_clock;

// Runs the agent core's two configuration pollers, each of which closes its own done signal when
// it finds routing_info_ empty. McfgLooper waits up to conf_mcfg_poll_period_ on close_notify_. It
// then asks the current client mux's nodes for a config in round-robin order from a random start,
// and hands the first parsable one to UpdateConfig. HttpLooper gives each endpoint in mgmt_ep_list
// one try per pass and runs DoConfigStream on it. DoConfigStream streams config blocks over HTTP,
// sends the first to first_cfg_fn for bootstrap and later ones to UpdateConfig, and returns 1, 0
// or -1 for streamed, failed or refused.
void AgentCore::McfgLooper() {
  LogDebugf("MCFG Looper starting.");
  // -1 means no start has been chosen yet; once chosen, the index carries over between rounds, so
  // each round continues where the last one stopped.
  int node_idx = -1;
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    // The wait also comes before the very first poll.
    close_notify_.WaitFor(conf_mcfg_poll_period_);
    std::shared_ptr<const RouteData> routing = routing_info_.Get();
    // An empty routing table is the signal to stop; the loop then ends and closes
    // mcfg_looper_done_sig_.
    if (!routing) break;
    const int num_nodes =
        routing->client_mux ? static_cast<int>(routing->client_mux->NumPipelines()) : 0;
    if (num_nodes == 0) {
      LogDebugf("MCFGPOLL: No nodes available to poll");
      continue;
    }
    if (node_idx < 0) node_idx = std::uniform_int_distribution<int>(0, num_nodes - 1)(rng);

    std::optional<CfgBucket> found;
    for (int tries = 0; tries < num_nodes; ++tries) {
      // Taking the index modulo the current node count keeps it in range when the number of nodes
      // shrinks: with node_idx 5 and 3 nodes, the next node tried is (5+1)%3 = 0.
      node_idx = (node_idx + 1) % num_nodes;
      std::shared_ptr<MemdPipeline> pipeline = routing->client_mux->GetPipeline(node_idx);
      SyncClient sync(std::make_shared<MemdPipelineSenderWrap>(pipeline));
      std::string text;
      // Each node gets its own deadline of conf_mcfg_max_wait_, measured from the start of its
      // request.
      const auto deadline =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(conf_mcfg_max_wait_);
      if (Error err = sync.ExecMcfgRequest(deadline, text)) {
        LogDebugf("MCFGPOLL: Failed to retrieve MCFG config. {}", err.Message());
        continue;
      }
      // ParseConfig is given the host of the pipeline that answered, along with the config text.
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
      found = std::move(*parsed);
      break;
    }
    // When no node answers with a usable config, nothing is applied until the next period.
    if (!found) {
      LogDebugf("MCFGPOLL: Failed to retrieve config from any node.");
      continue;
    }
    LogDebugf("MCFGPOLL: Received new config");
    UpdateConfig(std::move(found));
  }
  mcfg_looper_done_sig_.Close();
}

void AgentCore::HttpLooper(FirstConfigFn first_cfg_fn) {
  LogDebugf("HTTP Looper starting.");
  // iter_num counts passes over the endpoint list. seen_nodes holds the pass in which each
  // endpoint was last tried. iter_saw_config records whether the current pass produced a config.
  // is_first_try stays true until first_cfg_fn accepts a config.
  std::uint64_t iter_num = 1;
  bool iter_saw_config = false;
  bool is_first_try = true;
  std::map<std::string, std::uint64_t> seen_nodes;
  for (;;) {
    std::shared_ptr<const RouteData> routing = routing_info_.Get();
    if (!routing) break;
    std::string picked_srv;
    for (const std::string& ep : routing->mgmt_ep_list) {
      // operator[] gives an unseen endpoint 0, so endpoints added by a new config are eligible in
      // the current pass.
      if (seen_nodes[ep] < iter_num) {
        picked_srv = ep;
        break;
      }
    }
    if (picked_srv.empty()) {
      LogDebugf("Pick Failed.");
      // During bootstrap, one exhausted pass reports ErrBadHosts through first_cfg_fn and ends the
      // poller.
      if (is_first_try) {
        LogDebugf("Could not find any alive http hosts.");
        first_cfg_fn(std::nullopt, "", ErrBadHosts());
        break;
      }
      // The retry delay is taken only when the finished pass produced no config; otherwise the
      // next pass starts at once.
      if (!iter_saw_config) {
        LogDebugf("Looper waiting...");
        close_notify_.WaitFor(conf_http_retry_delay_);
      }
      LogDebugf("Looping again.");
      // Raising iter_num makes every endpoint eligible again: endpoints marked 1 in pass 1 are
      // below 2 in pass 2.
      ++iter_num;
      iter_saw_config = false;
      continue;
    }
    LogDebugf("Http Picked: {}.", picked_srv);
    // The endpoint is marked before the attempt, so success and failure both use up its turn in
    // this pass.
    seen_nodes[picked_srv] = iter_num;
    const std::string hostname = HostnameFromUri(picked_srv);
    LogDebugf("HTTP Hostname: {}.", hostname);

    // is_first_try and iter_saw_config are passed by reference and updated as blocks arrive.
    const int outcome =
        DoConfigStream(picked_srv, hostname, false, is_first_try, iter_saw_config, first_cfg_fn);
    // A refusal ends the poller only while it serves the bootstrap (which has been told);
    // afterwards the endpoint is skipped like one that failed.
    if (outcome == -1 && is_first_try) break;
    if (outcome == 1) LogDebugf("HTTP, Setting {} to iter {}", picked_srv, iter_num);
  }
  http_looper_done_sig_.Close();
}

int AgentCore::DoConfigStream(const std::string& picked_srv, const std::string& hostname,
                              bool second_attempt, bool& is_first_try, bool& iter_saw_config,
                              const FirstConfigFn& first_cfg_fn) {
  // The first attempt uses the "bs" path; a 404 there leads to one recursive retry with
  // "bucketsStreaming".
  const std::string url = fmt::format("{}/pools/default/{}/{}", picked_srv,
                                      second_attempt ? "bucketsStreaming" : "bs", bucket_);
  LogDebugf("Requesting config from: {}.", url);

  HttpStreamRequest request;
  request.url = url;
  if (auth_) {
    auto creds = GetMgmtAuthCreds(*auth_, picked_srv);
    if (!creds.ok()) {
      LogDebugf("Failed to build get config credentials. {}", creds.error().Message());
      // A credential failure counts as a failed endpoint, so the looper moves on to the next one.
      return 0;
    }
    request.username = creds->Username;
    request.password = creds->Password;
  }
  request.tls = tls_config_ ? &*tls_config_ : nullptr;

  // Set inside should_abort and read after the stream ends, so that a reset made here is not
  // logged as a body error.
  std::atomic<bool> auto_disconnected{false};
  // Fixed when the request starts, but only acted on once the status has been 200.
  const Clock::time_point redial_at =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(conf_http_redial_period_);
  bool connected = false;
  bool stop_reading = false;
  // The splitter keeps partial input between on_data calls, since one block can arrive over
  // several chunks.
  ConfigStreamSplitter splitter;

  // Returning false from a block also sets stop_reading, which makes on_data end the stream.
  const auto on_block = [&](std::string_view block) -> bool {
    if (LoggerInstalled()) LogDebugf("Got Block: {}", block);
    auto config = ParseConfig(block, hostname);
    if (!config.ok()) {
      LogDebugf("Got error while parsing config: {}", config.error().Message());
      stop_reading = true;
      return false;
    }
    LogDebugf("Got Config.");
    if (is_first_try) {
      LogDebugf("HTTP Config Init");
      // A rejected first config still sets iter_saw_config, so the looper skips its retry delay,
      // while is_first_try stays true for the next endpoint.
      if (!first_cfg_fn(*config, picked_srv, Error())) {
        LogDebugf("Got error while activating first config");
        iter_saw_config = true;
        stop_reading = true;
        return false;
      }
      is_first_try = false;
      iter_saw_config = true;
      return true;
    }
    LogDebugf("HTTP Config Update");
    UpdateConfig(std::move(*config));
    iter_saw_config = true;
    return true;
  };

  HttpStreamHandlers handlers;
  handlers.on_status = [&](long status) {
    // connected is set only by a 200, so the periodic reset below never fires on a stream that did
    // not connect.
    if (status != 200) return false;
    connected = true;
    LogDebugf("Connected.");
    return true;
  };
  handlers.on_data = [&](std::string_view data) -> bool {
    if (Error err = splitter.Feed(data, on_block)) {
      LogWarnf("Config block decode failure ({})", err.Message());
      return false;
    }
    return !stop_reading;
  };
  handlers.should_abort = [&]() {
    // Closing the agent, or an empty routing table, ends the stream.
    if (close_notify_.IsClosed() || !routing_info_.Get()) return true;
    // The stream is reset now and then, so that the next one goes to the next endpoint.
    if (connected && Clock::now() >= redial_at) {
      LogDebugf("Automatically resetting our HTTP connection");
      auto_disconnected.store(true);
      return true;
    }
    return false;
  };

  HttpStreamOutcome outcome = HttpStreamGet(request, handlers);
  // No status means no response was received at all; this counts as a failed endpoint.
  if (!outcome.status) {
    LogDebugf("Failed to connect to host. {}", outcome.connect_error.Message());
    return 0;
  }
  const long status = *outcome.status;
  // first_cfg_fn is told of the auth failure whether or not bootstrap is still pending; HttpLooper
  // stops on the -1 only while it is.
  if (status == 401) {
    LogDebugf("Failed to connect to host, bad auth.");
    first_cfg_fn(std::nullopt, "", ErrAuthError());
    return -1;
  }
  if (status == 404) {
    // Only the "bs" path is retried; a second 404 is reported with ErrAuthError as well.
    if (!second_attempt) {
      return DoConfigStream(picked_srv, hostname, true, is_first_try, iter_saw_config,
                            first_cfg_fn);
    }
    LogDebugf("Failed to connect to host, bad bucket.");
    first_cfg_fn(std::nullopt, "", ErrAuthError());
    return -1;
  }
  if (status != 200) {
    LogDebugf("Failed to connect to host, unexpected status code: {}.", status);
    return 0;
  }
  if (outcome.ended_by_peer) {
    // InValue tells whether the peer closed the stream in the middle of a block.
    LogWarnf("Config block decode failure ({})", splitter.InValue() ? "unexpected EOF" : "EOF");
  } else if (outcome.body_error && !auto_disconnected.load()) {
    LogWarnf("Config block decode failure ({})", outcome.body_error.Message());
  }
  // Any stream that got a 200 counts as streamed, whether or not a config was accepted from it.
  return 1;
}

}  // namespace nvkitcore
