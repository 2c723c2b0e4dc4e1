#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "backup/utils/thread.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_op_queue.h"

namespace nvkitcore {

class MemdPipelineClient;

// Returns a ready (bootstrapped) connection client for the pipeline's server, or an error.
// May block while it dials; pacing between failed attempts is its business.
using MemdGetClientFn = std::function<backup::utils::Result<std::shared_ptr<MemdClient>>()>;

// MemdPipeline is one data server's bounded request queue plus the pipeline clients that
// feed it to connections. Dispatch pushes; the clients' threads pop and write. Always
// owned by shared_ptr; any thread may send; Takeover, Close and Drain come from the thread
// that applies a configuration or closes the agent.
class MemdPipeline : public std::enable_shared_from_this<MemdPipeline> {
 public:
  // An empty address with max_clients 0 makes the dead-server pipeline.
  static std::shared_ptr<MemdPipeline> New(std::string address, MemdGetClientFn get_client,
                                           int max_items, int max_clients);

  const std::string& Address() const { return address_; }
  // Push bounded by max_items: errPipelineFull, errPipelineClosed or errAlreadyQueued.
  backup::utils::Error SendRequest(const std::shared_ptr<MemdQRequest>& request);
  // Push without a bound (retries never fail for a full queue).
  backup::utils::Error RequeueRequest(const std::shared_ptr<MemdQRequest>& request);
  // Starts pipeline clients until there are max_clients.
  void StartClients();
  // Takes the old pipeline's clients (same address) or fails its requests (different one).
  void Takeover(const std::shared_ptr<MemdPipeline>& old);
  // Stops every client and closes the queue.
  backup::utils::Error Close();
  void Drain(const std::function<void(const std::shared_ptr<MemdQRequest>&)>& callback);
  std::string DebugString() const;

  const std::shared_ptr<MemdOpQueue>& Queue() const { return queue_; }
  std::size_t NumClients() const;

 private:
  friend class MemdPipelineClient;
  MemdPipeline(std::string address, MemdGetClientFn get_client, int max_items, int max_clients);
  backup::utils::Error Push(const std::shared_ptr<MemdQRequest>& request, int capacity);

  const std::string address_;
  const MemdGetClientFn get_client_fn_;
  const int max_items_;
  const std::shared_ptr<MemdOpQueue> queue_;
  const int max_clients_;
  mutable std::mutex clients_lock_;
  std::vector<std::shared_ptr<MemdPipelineClient>> clients_;
};

// MemdPipelineClient serves its pipeline with one connection client after another: it
// obtains a connection, writes the queue's requests to it until it dies, and starts over.
// It owns its thread, and the thread owns a watcher thread per connection that notices the
// connection's death; each is joined by its owner. Owned by its pipeline, which closes it
// (joining the thread) before letting go of it. ReassignTo and Close from any thread but
// the client's own.
class MemdPipelineClient : public std::enable_shared_from_this<MemdPipelineClient> {
 public:
  // Most requests written with one system call.
  static constexpr std::size_t kMaxBatch = 256;
  // While the server has at least kBusyInFlight requests of this connection in hand, a
  // few more are worth waiting for (up to kLinger) so that each write carries kGather of
  // them: one system call and one wake-up per request cost both sides more than the
  // server gains from getting them a moment earlier.
  static constexpr std::size_t kBusyInFlight = 512;
  static constexpr std::size_t kGather = 64;
  static constexpr std::chrono::microseconds kLinger{1000};
  // Requests that come in a stream (the last write carried more than one) are gathered
  // too, for a shorter while: with few unanswered the server gains little from getting
  // them one by one, while a wake-up and a system call each cost both sides. A caller
  // that waits for each answer before its next request sends alone and never waits.
  static constexpr std::chrono::microseconds kStreamLinger{200};

  static std::shared_ptr<MemdPipelineClient> Start(const std::shared_ptr<MemdPipeline>& parent);
  ~MemdPipelineClient();

  void ReassignTo(const std::shared_ptr<MemdPipeline>& parent);
  // Stops the client and waits until its thread has shut its connection down.
  backup::utils::Error Close();

 private:
  explicit MemdPipelineClient(const std::shared_ptr<MemdPipeline>& parent);
  void Run();
  void IoLoop(const std::shared_ptr<MemdClient>& client);
  void Watch(std::shared_ptr<MemdClient> client);
  const void* Id() const { return this; }

  std::mutex lock_;  // guards parent_, client_, consumer_
  std::shared_ptr<MemdPipeline> parent_;
  const std::string address_;
  std::shared_ptr<MemdClient> client_;
  std::shared_ptr<MemdOpConsumer> consumer_;
  backup::utils::Thread thread_;
};

}  // namespace nvkitcore
