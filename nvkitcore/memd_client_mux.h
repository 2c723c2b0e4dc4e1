#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "nvkitcore/memd_pipeline.h"

namespace nvkitcore {

// Connects to a server ("host:port") and returns a ready connection client.
using MemdGetClientForAddressFn =
    std::function<backup::utils::Result<std::shared_ptr<MemdClient>>(const std::string& address)>;

// MemdClientMux is the set of per-server pipelines of one routing table, in the
// configuration's server order, plus the dead-server pipeline for requests no server owns.
// Created stopped; Start (first configuration) or Takeover (every later one) runs it.
// Start, Takeover, Close and Drain run on the thread that applies configurations or closes
// the agent; pipelines are read from any thread.
class MemdClientMux {
 public:
  MemdClientMux(const std::vector<std::string>& addresses, int pool_size, int queue_size,
                MemdGetClientForAddressFn get_client);

  void Start();
  // Takes over the previous multiplexer's running pipelines (by address), closes the rest;
  // the previous queues are left closed with their requests for the caller to drain.
  void Takeover(MemdClientMux& previous);
  backup::utils::Error Close();
  void Drain(const std::function<void(const std::shared_ptr<MemdQRequest>&)>& callback);
  std::string DebugString() const;

  std::size_t NumPipelines() const { return pipelines_.size(); }
  // The pipeline of server `index`, or the dead-server pipeline for an index out of range.
  const std::shared_ptr<MemdPipeline>& GetPipeline(int index) const;
  const std::shared_ptr<MemdPipeline>& DeadPipeline() const { return dead_pipe_; }

 private:
  std::vector<std::shared_ptr<MemdPipeline>> pipelines_;
  std::shared_ptr<MemdPipeline> dead_pipe_;
};

}  // namespace nvkitcore
