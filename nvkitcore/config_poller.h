#pragma once

#include <functional>

#include "nvkitcore/cfg_bucket.h"

namespace nvkitcore {

// Where a poller hands each configuration it reads: the agent's applier. Never blocks.
using ConfigSink = std::function<void(CfgBucket config)>;

// ConfigPoller is the one configuration source of a running agent: McfgPoller when the
// agent bootstrapped over KV, HttpConfigPoller when it had to use the HTTP configuration
// stream. The agent decides which at bootstrap and owns it; each poller owns its thread.
class ConfigPoller {
 public:
  virtual ~ConfigPoller() = default;
  // Stops the poller at once (a wait or a request in progress is cut short) and joins its
  // thread. Idempotent; from any thread but the poller's own.
  virtual void Close() = 0;
};

}  // namespace nvkitcore
