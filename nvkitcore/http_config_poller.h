#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backup/utils/clock.h"
#include "backup/utils/error.h"
#include "backup/utils/signal.h"
#include "backup/utils/thread.h"
#include "nvkitcore/auth_provider.h"
#include "nvkitcore/config_poller.h"
#include "nvkitcore/route_data.h"
#include "nvkitcore/tls_settings.h"

namespace nvkitcore {

// Called with the first configuration the HTTP poller reads (or with the error that ends
// the bootstrap); true when it was accepted.
using FirstConfigFn =
    std::function<bool(const std::optional<CfgBucket>& config, const std::string& source,
                       const backup::utils::Error& err)>;

// HttpConfigPoller keeps an agent that had to bootstrap over HTTP in step with the
// cluster: it holds a streaming request for the bucket's configuration open against one
// management endpoint of the agent's routing table at a time, and hands every
// configuration the cluster pushes to the agent. It first serves the bootstrap: the first
// configuration goes to `first_cfg_fn`, and so does the reason when none can be had (no
// endpoint answers, or the credentials or the bucket are refused), after which the poller
// ends by itself. A stream is cut after the redial period so that the next one goes to
// the next endpoint; a pass over all endpoints without a configuration is followed by a
// rest of the retry delay.
//
// Created running by the agent's bootstrap; the agent owns it and closes it first when it
// closes. Its thread is its own; the callbacks run on it.
class HttpConfigPoller final : public ConfigPoller {
 public:
  using Duration = std::chrono::nanoseconds;

  struct Settings {
    std::string bucket;
    std::shared_ptr<AuthProvider> auth;  // may be empty: no credentials are sent
    std::optional<TlsSettings> tls;
    Duration retry_delay;    // rest after a pass without configurations
    Duration redial_period;  // a stream is cut after this long
  };

  HttpConfigPoller(const RouteDataPtr& routing, Settings settings,
                   std::shared_ptr<backup::utils::Clock> clock, ConfigSink sink,
                   FirstConfigFn first_cfg_fn);
  ~HttpConfigPoller() override;

  void Close() override;

 private:
  // What became of one endpoint's stream.
  enum class Outcome { kStreamed, kFailed, kRefused };

  void Run();
  Outcome Stream(const std::string& picked_srv, const std::string& hostname, bool second_attempt);

  const RouteDataPtr& routing_;
  const Settings settings_;
  const std::shared_ptr<backup::utils::Clock> clock_;
  const ConfigSink sink_;
  const FirstConfigFn first_cfg_fn_;
  // Poller thread only.
  bool is_first_try_ = true;
  bool iter_saw_config_ = false;
  backup::utils::Signal stop_;
  backup::utils::Thread thread_;  // last: it starts once everything above exists
};

}  // namespace nvkitcore
