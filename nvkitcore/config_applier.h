#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "backup/utils/thread.h"
#include "nvkitcore/cfg_bucket.h"

namespace nvkitcore {

// ConfigApplier is the one thread of an agent that installs the configurations found on
// other threads: not-my-vbucket answers on connection reader threads, and the pollers'
// readings. Installing one may wait for those very threads (the pipeline of a server that
// left closes its connections and waits until they wind down), so they only hand
// configurations in and go on; the applier installs them one after another, in order.
//
// Owned by the agent. Submit from any thread, it never blocks; WaitIdle from any thread but
// the applier's own. Close from any thread: it ends the loop (a configuration being
// installed is finished, the ones still waiting are dropped) and joins the thread, except
// on the applier's own thread (the agent closing itself over an unusable configuration),
// where the owner's next Close joins it.
class ConfigApplier {
 public:
  // Installs one configuration, or re-installs the current one when given none.
  using Apply = std::function<void(const std::optional<CfgBucket>& config)>;

  explicit ConfigApplier(Apply apply);
  ~ConfigApplier();
  ConfigApplier(const ConfigApplier&) = delete;
  ConfigApplier& operator=(const ConfigApplier&) = delete;

  void Submit(std::optional<CfgBucket> config);
  // Waits until everything submitted so far is installed (or dropped by Close) and no
  // configuration is being installed.
  void WaitIdle();
  void Close();
  // Whether the caller is the applier's own thread.
  bool IsCurrent() const { return thread_.IsCurrent(); }

 private:
  enum class State { kOpen, kClosed };

  void Run();

  const Apply apply_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::optional<CfgBucket>> queue_;
  State state_ = State::kOpen;
  bool applying_ = false;         // a configuration is being installed (Close may come meanwhile)
  backup::utils::Thread thread_;  // last: it starts once everything above exists
};

}  // namespace nvkitcore
