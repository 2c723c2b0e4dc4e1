#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/utils/clock.h"
#include "backup/utils/error.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/memd_pipeline.h"

namespace nvkitcore {

using SyncDeadline = std::chrono::steady_clock::time_point;

// The commands the authentication handler runs on a fresh connection.
class AuthClient {
 public:
  virtual ~AuthClient() = default;
  virtual std::string Address() const = 0;
  // Response value (present when the server answered) and the error.
  virtual backup::utils::Error ExecSaslAuth(const std::string& key, const std::string& value,
                                            SyncDeadline deadline,
                                            std::optional<std::string>& response) = 0;
  virtual backup::utils::Error ExecSaslListMechs(SyncDeadline deadline,
                                                 std::vector<std::string>& mechs) = 0;
  virtual backup::utils::Error ExecSaslStep(const std::string& key, const std::string& value,
                                            SyncDeadline deadline,
                                            std::optional<std::string>& response) = 0;
  virtual backup::utils::Error ExecSelectBucket(const std::string& bucket,
                                                SyncDeadline deadline) = 0;
  virtual bool SupportsFeature(std::uint16_t feature) const = 0;
};

// Sends through a pipeline with its normal capacity; supports no feature.
class MemdPipelineSenderWrap final : public MemdSenderClient {
 public:
  explicit MemdPipelineSenderWrap(std::shared_ptr<MemdPipeline> pipeline)
      : pipeline_(std::move(pipeline)) {}
  std::string Address() const override { return pipeline_->Address(); }
  backup::utils::Error SendRequest(const std::shared_ptr<MemdQRequest>& request) override {
    return pipeline_->SendRequest(request);
  }
  bool SupportsFeature(std::uint16_t) const override { return false; }

 private:
  std::shared_ptr<MemdPipeline> pipeline_;
};

// SyncClient turns the asynchronous request machinery into blocking calls with an
// absolute deadline on its clock: the connection bootstrap, the first configuration fetch
// and the configuration poller use it. The calling thread blocks; the completion runs on
// the connection's reader thread and never waits for the caller. One thread makes the
// calls; Abort may come from any other.
class SyncClient final : public AuthClient {
 public:
  explicit SyncClient(std::shared_ptr<MemdSenderClient> client,
                      std::shared_ptr<backup::utils::Clock> clock = backup::utils::Clock::Real());
  ~SyncClient() override;

  // Ends the call in progress, and every later one, with ErrShutdown() at once (unless an
  // answer is being delivered right now, which then wins).
  void Abort();

  // Sends a copy of `packet` and waits for its answer. `response` is set when one arrived
  // (a non-zero status arrives with both the packet and the status's error). ErrTimeout()
  // when the deadline passed and the request could still be cancelled.
  backup::utils::Error DoRequest(const MemdPacket& packet, SyncDeadline deadline,
                                 std::shared_ptr<MemdQResponse>& response);
  // A request of the opcode, key, value and extras; `value_out` gets the response value
  // when there was a response (also with a status error).
  backup::utils::Error DoBasicOp(CommandCode opcode, const std::string& key,
                                 const std::string& value, const std::string& extras,
                                 SyncDeadline deadline, std::optional<std::string>& value_out);

  backup::utils::Error ExecHello(const std::string& client_id,
                                 const std::vector<std::uint16_t>& features, SyncDeadline deadline,
                                 std::vector<std::uint16_t>& accepted);
  backup::utils::Error ExecMcfgRequest(SyncDeadline deadline, std::string& config);
  backup::utils::Error ExecGetErrorMap(std::uint16_t version, SyncDeadline deadline,
                                       std::string& error_map);

  std::string Address() const override { return client_->Address(); }
  backup::utils::Error ExecSaslAuth(const std::string& key, const std::string& value,
                                    SyncDeadline deadline,
                                    std::optional<std::string>& response) override;
  backup::utils::Error ExecSaslListMechs(SyncDeadline deadline,
                                         std::vector<std::string>& mechs) override;
  backup::utils::Error ExecSaslStep(const std::string& key, const std::string& value,
                                    SyncDeadline deadline,
                                    std::optional<std::string>& response) override;
  backup::utils::Error ExecSelectBucket(const std::string& bucket, SyncDeadline deadline) override;
  bool SupportsFeature(std::uint16_t feature) const override {
    return client_->SupportsFeature(feature);
  }
  // The client it sends through (the connection client during a connection's bootstrap).
  const std::shared_ptr<MemdSenderClient>& Sender() const { return client_; }

 private:
  struct Call;

  std::shared_ptr<MemdSenderClient> client_;
  std::shared_ptr<backup::utils::Clock> clock_;
  std::mutex abort_mu_;  // guards aborted_ and current_
  bool aborted_ = false;
  std::shared_ptr<Call> current_;
};

}  // namespace nvkitcore
