/*
 * Runs one pipeline per configured server address plus a dead-server pipeline, and hands pipelines
 * between routing configurations. Takeover passes each old pipeline to the new one with the same
 * address, starts every new pipeline's clients and closes whatever old pipelines are left
 * unmatched. Close and Drain visit the server pipelines in order, then the dead pipe. GetPipeline
 * sends any out-of-range index to the dead pipe.
 */
#include "nvkitcore/memd_client_mux.h"

#include <fmt/format.h>

#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"

namespace nvkitcore {

using backup::utils::Error;

MemdClientMux::MemdClientMux(const std::vector<std::string>& addresses, int pool_size,
                             int queue_size, MemdGetClientForAddressFn get_client) {
  for (const std::string& address : addresses) {
    pipelines_.push_back(MemdPipeline::New(
        address, [get_client, address] { return get_client(address); }, queue_size, pool_size));
  }
  // The dead pipe has no address, no client factory and a pool of zero, so it holds requests
  // without sending them.
  dead_pipe_ = MemdPipeline::New("", nullptr, queue_size, 0);
}

void MemdClientMux::Start() {
  for (const auto& pipeline : pipelines_) pipeline->StartClients();
}

void MemdClientMux::Takeover(MemdClientMux& previous) {
  std::vector<std::shared_ptr<MemdPipeline>> old = previous.pipelines_;
  for (const auto& pipeline : pipelines_) {
    // Erasing the matched entry means each old pipeline is taken over at most once; the break is
    // needed because erase invalidates `it`.
    for (auto it = old.begin(); it != old.end(); ++it) {
      if ((*it)->Address() == pipeline->Address()) {
        pipeline->Takeover(*it);
        old.erase(it);
        break;
      }
    }
    // Clients start whether or not a previous pipeline was taken over.
    pipeline->StartClients();
  }
  for (const auto& pipeline : old) {
    if (Error err = pipeline->Close()) {
      LogErrorf("Failed to properly close abandoned pipeline ({})", err.Message());
    }
  }
  // The previous dead pipe is closed, never taken over; this one keeps its own.
  if (previous.dead_pipe_) {
    if (Error err = previous.dead_pipe_->Close()) {
      LogErrorf("Failed to properly close abandoned dead pipe ({})", err.Message());
    }
  }
}

Error MemdClientMux::Close() {
  std::vector<Error> errors;
  // Flattens MultiError members, so nested failures end up as one flat list.
  auto collect = [&](const Error& err) {
    if (!err) return;
    if (const auto* multi = err.As<MultiError>()) {
      for (const Error& member : multi->Errors()) errors.push_back(member);
    } else {
      errors.push_back(err);
    }
  };
  for (const auto& pipeline : pipelines_) collect(pipeline->Close());
  if (dead_pipe_) collect(dead_pipe_->Close());
  // No errors gives success, one is returned as is, more become one MultiError.
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  return NewMultiError(std::move(errors));
}

void MemdClientMux::Drain(
    const std::function<void(const std::shared_ptr<MemdQRequest>&)>& callback) {
  for (const auto& pipeline : pipelines_) {
    LogDebugf("Draining queue {}", pipeline->DebugString());
    pipeline->Drain(callback);
  }
  if (dead_pipe_) dead_pipe_->Drain(callback);
}

const std::shared_ptr<MemdPipeline>& MemdClientMux::GetPipeline(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= pipelines_.size()) return dead_pipe_;
  return pipelines_[static_cast<std::size_t>(index)];
}

std::string MemdClientMux::DebugString() const {
  std::string out;
  for (std::size_t i = 0; i < pipelines_.size(); ++i) {
    out += fmt::format("Pipeline {}:\n", i);
    out += ReindentLog("  ", pipelines_[i]->DebugString());
    out += "\n";
  }
  out += "Dead Pipeline:\n";
  if (dead_pipe_) {
    out += ReindentLog("  ", dead_pipe_->DebugString());
    out += "\n";
  } else {
    out += "  Disabled\n";
  }
  return out;
}

}  // namespace nvkitcore
