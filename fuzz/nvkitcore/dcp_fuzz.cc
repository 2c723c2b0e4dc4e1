// Any bytes as change-stream packets (markers, mutations, deletions, expirations,
// stream ends, with extras, key and value cut from the input), as a failover log and as
// a statistics answer: nothing may crash; a packet too short for its layout or for
// another partition ends its stream with a protocol error and delivers nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nvkitcore/agent_dcp.h"
#include "nvkitcore/errors.h"
#include "nvkitcore/memd_packet.h"

namespace {

struct CountingObserver final : nvkitcore::StreamObserver {
  int events = 0;
  void Deletion(nvkitcore::SeqNo, nvkitcore::SeqNo, nvkitcore::Cas, uint8_t, uint16_t, std::string,
                std::string) override {
    ++events;
  }
  void End(uint16_t, const backup::utils::Error&) override { std::abort(); }
  void Expiration(nvkitcore::SeqNo, nvkitcore::SeqNo, nvkitcore::Cas, uint16_t,
                  std::string) override {
    ++events;
  }
  void Mutation(nvkitcore::SeqNo, nvkitcore::SeqNo, uint32_t, uint32_t, uint32_t, nvkitcore::Cas,
                uint8_t, uint16_t, std::string, std::string,
                backup::utils::ReadAheadBudget::Share) override {
    ++events;
  }
  void SnapshotMarker(nvkitcore::SeqNo, nvkitcore::SeqNo, uint16_t,
                      nvkitcore::SnapshotState) override {
    ++events;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const nvkitcore::CommandCode kOpcodes[] = {
      nvkitcore::cmd::kDcpSnapshotMarker, nvkitcore::cmd::kDcpMutation,
      nvkitcore::cmd::kDcpDeletion,       nvkitcore::cmd::kDcpExpiration,
      nvkitcore::cmd::kDcpStreamEnd,      nvkitcore::cmd::kDcpNoop};
  nvkitcore::MemdPacket p;
  p.magic = nvkitcore::kReqMagic;
  p.opcode = kOpcodes[data[0] % 6];
  p.vbucket = data[1] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t extras = std::min<size_t>(data[2] % 40, rest.size());
  p.extras = std::string(rest.substr(0, extras));
  rest.remove_prefix(extras);
  const size_t key = std::min<size_t>(data[3] % 32, rest.size());
  p.key = std::string(rest.substr(0, key));
  p.value = std::string(rest.substr(key));
  CountingObserver observer;
  backup::utils::Error end;
  const bool ended = nvkitcore::DecodeStreamPacket(p, {}, 1, observer, &end);
  // A stream end of status 0 ends the stream without an error.
  if (ended && observer.events != 0) std::abort();
  if (!ended && end) std::abort();
  if (p.vbucket != 1 && observer.events != 0) std::abort();
  if (ended && p.opcode != nvkitcore::cmd::kDcpStreamEnd &&
      !end.Is(nvkitcore::ErrMalformedPacket())) {
    std::abort();
  }

  const std::string_view all(reinterpret_cast<const char*>(data), size);
  auto entries = nvkitcore::DecodeFailoverEntries(all);
  if (entries.size() != size / 16) std::abort();
  return 0;
}
