#include "nvkitcore/sync_client.h"

#include <mutex>

#include "nvkitcore/errors.h"
#include "nvkitcore/memd_packet.h"

namespace nvkitcore {

using backup::utils::Error;

// One call: what the completion hands to the waiting caller.
struct SyncClient::Call {
  std::shared_ptr<MemdQRequest> request;
  std::mutex mu;  // guards response and err until `done` fires
  std::shared_ptr<MemdQResponse> response;
  Error err;
  backup::utils::Signal done;

  void Complete(std::shared_ptr<MemdQResponse> resp, Error e) {
    {
      std::lock_guard lock(mu);
      response = std::move(resp);
      err = std::move(e);
    }
    done.Close();
  }
};

SyncClient::SyncClient(std::shared_ptr<MemdSenderClient> client,
                       std::shared_ptr<backup::utils::Clock> clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

SyncClient::~SyncClient() = default;

void SyncClient::Abort() {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(abort_mu_);
    aborted_ = true;
    call = current_;
  }
  // A cancel that takes effect keeps the answer's callback from running: the call is ours
  // to end. Otherwise the answer is being delivered and ends it.
  if (call && call->request->Cancel()) call->Complete(nullptr, ErrShutdown());
}

Error SyncClient::DoRequest(const MemdPacket& packet, SyncDeadline deadline,
                            std::shared_ptr<MemdQResponse>& response) {
  response.reset();
  auto call = std::make_shared<Call>();
  // The request holds the call weakly: the call holds the request.
  std::weak_ptr<Call> weak = call;
  call->request = std::make_shared<MemdQRequest>(
      packet, [weak](const std::shared_ptr<MemdQResponse>& resp,
                     const std::shared_ptr<MemdQRequest>&, const Error& err) {
        if (std::shared_ptr<Call> c = weak.lock()) c->Complete(resp, err);
      });
  {
    std::lock_guard lock(abort_mu_);
    if (aborted_) return ErrShutdown();
    current_ = call;
  }
  Error err = client_->SendRequest(call->request);
  // An Abort that came first refuses the send; its error is the outcome.
  if (!err || call->done.IsClosed()) {
    if (!clock_->WaitUntil(call->done, deadline)) {
      // Not answered in time: the request is ours to cancel unless its answer is being
      // delivered right now, in which case that answer wins.
      if (call->request->Cancel()) {
        call->Complete(nullptr, ErrTimeout());
      } else {
        call->done.Wait();
      }
    }
    std::lock_guard lock(call->mu);
    response = call->response;
    err = call->err;
  }
  std::lock_guard lock(abort_mu_);
  current_.reset();
  return err;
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
  for (std::uint16_t f : features) AppendBigEndian(value, f, 2);
  std::optional<std::string> out;
  Error err = DoBasicOp(cmd::kHello, client_id, value, "", deadline, out);
  accepted.clear();
  if (out) {
    // An odd trailing byte cannot be a feature code and is ignored.
    for (std::size_t i = 0; i + 1 < out->size(); i += 2) {
      accepted.push_back(static_cast<std::uint16_t>(LoadBigEndian(out->data() + i, 2)));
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
  std::string value;
  AppendBigEndian(value, version, 2);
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
