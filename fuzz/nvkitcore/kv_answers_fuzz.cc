// Any bytes as a data server's answers at connection bootstrap (HELLO, error map,
// cluster configuration), given through a fake connection: nothing may crash, HELLO
// yields one feature per two bytes, and an error map either parses or fails whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "nvkitcore/cfg_bucket.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/kv_error_map.h"
#include "nvkitcore/memd_client.h"
#include "nvkitcore/sync_client.h"

namespace {

// Answers every request at once with the fuzz input as the value (and a status from its
// first byte).
class AnsweringClient final : public nvkitcore::MemdSenderClient {
 public:
  AnsweringClient(uint16_t status, std::string value) : status_(status), value_(std::move(value)) {}
  std::string Address() const override { return "fuzz:11210"; }
  bool SupportsFeature(uint16_t) const override { return true; }
  backup::utils::Error SendRequest(const std::shared_ptr<nvkitcore::MemdQRequest>& r) override {
    auto response = std::make_shared<nvkitcore::MemdQResponse>();
    response->packet.magic = nvkitcore::kResMagic;
    response->packet.opcode = r->packet.opcode;
    response->packet.opaque = r->packet.opaque;
    response->packet.status = status_;
    response->packet.value = value_;
    r->TryCallback(response, status_ == 0 ? backup::utils::Error() : nvkitcore::ErrProtocol());
    return {};
  }

 private:
  uint16_t status_;
  std::string value_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint16_t status = data[0] % 4 == 0 ? data[0] : 0;
  std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
  nvkitcore::SyncClient client(std::make_shared<AnsweringClient>(status, value));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<uint16_t> accepted;
  (void)client.ExecHello("fuzz", {0x02, 0x06, 0x07}, deadline, accepted);
  if (status == 0 && accepted.size() != value.size() / 2) std::abort();
  std::string error_map;
  (void)client.ExecGetErrorMap(2, deadline, error_map);
  (void)nvkitcore::ParseKvErrorMap(error_map);
  std::string config;
  (void)client.ExecMcfgRequest(deadline, config);
  (void)nvkitcore::ParseConfig(config, "127.0.0.1");
  return 0;
}
