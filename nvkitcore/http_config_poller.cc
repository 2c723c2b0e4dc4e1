/*
 * Keeps an open streaming request for the bucket's configuration against one management endpoint
 * at a time, on the poller's own thread. Run picks the endpoints so that each is tried at most
 * once per pass, and decides whether to give up, rest or start a new pass. Stream builds each
 * request and, from its callbacks, sets is_first_try_ and iter_saw_config_, which Run then reads.
 * Close must close stop_ before joining, because both the rest between passes and the stream's
 * abort check wait on it.
 */
#include "nvkitcore/http_config_poller.h"

#include <fmt/format.h>

#include <map>

#include "nvkitcore/agent_auth.h"
#include "nvkitcore/config_stream.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/http_stream.h"
#include "nvkitcore/logging.h"

namespace nvkitcore {

using backup::utils::Error;

HttpConfigPoller::HttpConfigPoller(const RouteDataPtr& routing, Settings settings,
                                   std::shared_ptr<backup::utils::Clock> clock, ConfigSink sink,
                                   FirstConfigFn first_cfg_fn)
    : routing_(routing),
      settings_(std::move(settings)),
      clock_(std::move(clock)),
      sink_(std::move(sink)),
      first_cfg_fn_(std::move(first_cfg_fn)),
      thread_("HTTP config poller", [this] { Run(); }) {}

HttpConfigPoller::~HttpConfigPoller() { Close(); }

void HttpConfigPoller::Close() {
  // Closing stop_ first cuts a rest or an open stream short, so Join does not wait for either of
  // them.
  stop_.Close();
  thread_.Join();
}

void HttpConfigPoller::Run() {
  LogDebugf("HTTP Looper starting.");
  std::uint64_t iter_num = 1;
  // Holds the last pass in which each endpoint was tried; endpoints not yet seen read as 0 and so
  // are eligible. With endpoints A and B, pass 1 tries A (A=1) and then B (B=1). The next pick
  // finds none, iter_num becomes 2, and A is tried again.
  std::map<std::string, std::uint64_t> seen_nodes;
  while (!stop_.IsClosed()) {
    std::shared_ptr<const RouteData> routing = routing_.Get();
    if (!routing) break;
    std::string picked_srv;
    for (const std::string& ep : routing->mgmt_ep_list) {
      if (seen_nodes[ep] < iter_num) {
        picked_srv = ep;
        break;
      }
    }
    if (picked_srv.empty()) {
      LogDebugf("Pick Failed.");
      // Until a configuration has been accepted, one failed pass over all endpoints ends the
      // bootstrap.
      if (is_first_try_) {
        LogDebugf("Could not find any alive http hosts.");
        first_cfg_fn_(std::nullopt, "", ErrBadHosts());
        break;
      }
      // Only a pass that delivered no configuration rests; waiting on stop_ lets Close end the
      // rest early.
      if (!iter_saw_config_) {
        LogDebugf("Looper waiting...");
        clock_->WaitUntil(stop_, clock_->Now() + settings_.retry_delay);
      }
      LogDebugf("Looping again.");
      ++iter_num;
      iter_saw_config_ = false;
      continue;
    }
    LogDebugf("Http Picked: {}.", picked_srv);
    // The endpoint is marked before it is streamed, so whatever the outcome, the next pick moves
    // on.
    seen_nodes[picked_srv] = iter_num;
    const std::string hostname = HostnameFromUri(picked_srv);
    LogDebugf("HTTP Hostname: {}.", hostname);

    const Outcome outcome = Stream(picked_srv, hostname, false);
    // A refusal ends the poller only while it serves the bootstrap (which has been told);
    // afterwards the endpoint is skipped like one that failed.
    if (outcome == Outcome::kRefused && is_first_try_) break;
    if (outcome == Outcome::kStreamed) {
      LogDebugf("HTTP, Setting {} to iter {}", picked_srv, iter_num);
    }
  }
}

HttpConfigPoller::Outcome HttpConfigPoller::Stream(const std::string& picked_srv,
                                                   const std::string& hostname,
                                                   bool second_attempt) {
  // The path "bs" is tried first. Only a 404 to it retries the same endpoint once with
  // "bucketsStreaming", and a second 404 counts as a refused bucket.
  const std::string url = fmt::format("{}/pools/default/{}/{}", picked_srv,
                                      second_attempt ? "bucketsStreaming" : "bs", settings_.bucket);
  LogDebugf("Requesting config from: {}.", url);

  HttpStreamRequest request;
  request.url = url;
  if (settings_.auth) {
    auto creds = GetMgmtAuthCreds(*settings_.auth, picked_srv);
    if (!creds.ok()) {
      LogDebugf("Failed to build get config credentials. {}", creds.error().Message());
      return Outcome::kFailed;
    }
    request.username = creds->Username;
    request.password = creds->Password;
  }
  request.tls = settings_.tls ? &*settings_.tls : nullptr;

  bool auto_disconnected = false;
  // The redial deadline runs from the start of the request, and it is acted on only once a 200 has
  // been seen.
  const backup::utils::Clock::TimePoint redial_at = clock_->Now() + settings_.redial_period;
  bool connected = false;
  bool stop_reading = false;
  ConfigStreamSplitter splitter;

  const auto on_block = [&](std::string_view block) -> bool {
    if (LoggerInstalled()) LogDebugf("Got Block: {}", block);
    auto config = ParseConfig(block, hostname);
    if (!config.ok()) {
      LogDebugf("Got error while parsing config: {}", config.error().Message());
      // stop_reading makes on_data return false, which ends the stream.
      stop_reading = true;
      return false;
    }
    LogDebugf("Got Config.");
    if (is_first_try_) {
      LogDebugf("HTTP Config Init");
      // A rejected first configuration still counts as seen, so Run skips the rest. is_first_try_
      // stays true, so the next configuration is offered to first_cfg_fn_ again.
      if (!first_cfg_fn_(*config, picked_srv, Error())) {
        LogDebugf("Got error while activating first config");
        iter_saw_config_ = true;
        stop_reading = true;
        return false;
      }
      is_first_try_ = false;
      iter_saw_config_ = true;
      return true;
    }
    LogDebugf("HTTP Config Update");
    sink_(std::move(*config));
    iter_saw_config_ = true;
    return true;
  };

  HttpStreamHandlers handlers;
  handlers.on_status = [&](long status) {
    // Any other status makes the transfer discard the body; that status is still judged after the
    // transfer returns.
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
  // The transfer asks this now and then (at least about once a second).
  handlers.should_abort = [&]() {
    if (stop_.IsClosed() || !routing_.Get()) return true;
    // The stream is reset now and then, so that the next one goes to the next endpoint.
    if (connected && clock_->Now() >= redial_at) {
      LogDebugf("Automatically resetting our HTTP connection");
      auto_disconnected = true;
      return true;
    }
    return false;
  };

  HttpStreamOutcome outcome = HttpStreamGet(request, handlers);
  if (!outcome.status) {
    LogDebugf("Failed to connect to host. {}", outcome.connect_error.Message());
    return Outcome::kFailed;
  }
  const long status = *outcome.status;
  // A 401 is reported as an auth error; Run stops the poller on it only while the bootstrap is
  // pending.
  if (status == 401) {
    LogDebugf("Failed to connect to host, bad auth.");
    first_cfg_fn_(std::nullopt, "", ErrAuthError());
    return Outcome::kRefused;
  }
  if (status == 404) {
    if (!second_attempt) return Stream(picked_srv, hostname, true);
    LogDebugf("Failed to connect to host, bad bucket.");
    first_cfg_fn_(std::nullopt, "", ErrAuthError());
    return Outcome::kRefused;
  }
  if (status != 200) {
    LogDebugf("Failed to connect to host, unexpected status code: {}.", status);
    return Outcome::kFailed;
  }
  // A body cut by the redial logs nothing, and a stop by a handler leaves body_error empty.
  if (outcome.ended_by_peer) {
    LogWarnf("Config block decode failure ({})", splitter.InValue() ? "unexpected EOF" : "EOF");
  } else if (outcome.body_error && !auto_disconnected) {
    LogWarnf("Config block decode failure ({})", outcome.body_error.Message());
  }
  return Outcome::kStreamed;
}

}  // namespace nvkitcore
