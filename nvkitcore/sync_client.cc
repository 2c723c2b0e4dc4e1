#include "nvkitcore/sync_client.h"

#include <condition_variable>
#include <mutex>

#include "nvkitcore/errors.h"

namespace nvkitcore {

using backup::utils::Error;

namespace {

// What the completion hands to the waiting caller.
struct SyncOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<MemdQResponse> response;
  Error err;
};

}  // namespace

Error SyncClient::DoRequest(const MemdPacket& packet, SyncDeadline deadline,
                            std::shared_ptr<MemdQResponse>& response) {
  response.reset();
  auto outcome = std::make_shared<SyncOutcome>();
  auto request = std::make_shared<MemdQRequest>(
      packet, [outcome](const std::shared_ptr<MemdQResponse>& resp,
                        const std::shared_ptr<MemdQRequest>&, const Error& err) {
        std::lock_guard lock(outcome->mu);
        outcome->response = resp;
        outcome->err = err;
        outcome->done = true;
        outcome->cv.notify_all();
      });
  if (Error err = client_->SendRequest(request)) return err;

  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_until(lock, deadline, [&] { return outcome->done; })) {
    lock.unlock();
    // Not answered in time: the request is ours to cancel unless its answer is being
    // delivered right now, in which case that answer wins.
    if (request->Cancel()) return ErrTimeout();
    lock.lock();
    outcome->cv.wait(lock, [&] { return outcome->done; });
  }
  response = outcome->response;
  return outcome->err;
}

Error SyncClient::DoBasicOp(CommandCode opcode, const std::string& key, const std::string& value,
                            const std::string& extras, SyncDeadline deadline,
                            std::optional<std::string>& value_out) {
  MemdPacket packet;
  packet.magic = kReqMagic;
  packet.opcode = opcode;
  packet.key = key;
  packet.value = value;
  packet.extras = extras;
  std::shared_ptr<MemdQResponse> response;
  Error err = DoRequest(packet, deadline, response);
  if (response) {
    value_out = std::move(response->packet.value);
  } else {
    value_out.reset();
  }
  return err;
}

Error SyncClient::ExecHello(const std::string& client_id,
                            const std::vector<std::uint16_t>& features, SyncDeadline deadline,
                            std::vector<std::uint16_t>& accepted) {
  std::string value;
  for (std::uint16_t f : features) {
    value.push_back(static_cast<char>(f >> 8));
    value.push_back(static_cast<char>(f & 0xff));
  }
  std::optional<std::string> out;
  Error err = DoBasicOp(cmd::kHello, client_id, value, "", deadline, out);
  accepted.clear();
  if (out) {
    // An odd trailing byte cannot be a feature code and is ignored.
    for (std::size_t i = 0; i + 1 < out->size(); i += 2) {
      accepted.push_back(static_cast<std::uint16_t>((static_cast<std::uint8_t>((*out)[i]) << 8) |
                                                    static_cast<std::uint8_t>((*out)[i + 1])));
    }
  }
  return err;
}

Error SyncClient::ExecMcfgRequest(SyncDeadline deadline, std::string& config) {
  std::optional<std::string> out;
  Error err = DoBasicOp(cmd::kGetClusterConfig, "", "", "", deadline, out);
  config = out.value_or("");
  return err;
}

Error SyncClient::ExecGetErrorMap(std::uint16_t version, SyncDeadline deadline,
                                  std::string& error_map) {
  std::string value = {static_cast<char>(version >> 8), static_cast<char>(version & 0xff)};
  std::optional<std::string> out;
  Error err = DoBasicOp(cmd::kGetErrorMap, "", value, "", deadline, out);
  error_map = out.value_or("");
  return err;
}

Error SyncClient::ExecSaslListMechs(SyncDeadline deadline, std::vector<std::string>& mechs) {
  mechs.clear();
  std::optional<std::string> out;
  if (Error err = DoBasicOp(cmd::kSaslListMechs, "", "", "", deadline, out)) return err;
  const std::string text = out.value_or("");
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = text.find(' ', start);
    if (blank == std::string::npos) {
      mechs.push_back(text.substr(start));
      break;
    }
    mechs.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  return {};
}

Error SyncClient::ExecSaslAuth(const std::string& key, const std::string& value,
                               SyncDeadline deadline, std::optional<std::string>& response) {
  return DoBasicOp(cmd::kSaslAuth, key, value, "", deadline, response);
}

Error SyncClient::ExecSaslStep(const std::string& key, const std::string& value,
                               SyncDeadline deadline, std::optional<std::string>& response) {
  return DoBasicOp(cmd::kSaslStep, key, value, "", deadline, response);
}

Error SyncClient::ExecSelectBucket(const std::string& bucket, SyncDeadline deadline) {
  std::optional<std::string> out;
  return DoBasicOp(cmd::kSelectBucket, bucket, "", "", deadline, out);
}

}  // namespace nvkitcore
