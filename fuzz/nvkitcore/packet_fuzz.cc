// Feeds arbitrary bytes to the KV packet decoder, both as one buffer and through the
// connection's buffered reader in small pieces, and checks that what decodes re-encodes
// to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nvkitcore/memd_conn.h"
#include "nvkitcore/memd_packet.h"

namespace {

// A stream that hands out its bytes in pieces of a size taken from the input.
class PieceStream final : public nvkitcore::ByteStream {
 public:
  PieceStream(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  backup::utils::Result<std::size_t> Read(char* out, std::size_t size) override {
    if (data_.empty()) return nvkitcore::ErrEndOfStream();
    const std::size_t n = std::min<std::size_t>({size, piece_, data_.size()});
    std::copy_n(data_.data(), n, out);
    data_.remove_prefix(n);
    return n;
  }
  backup::utils::Error WriteAll(const char*, std::size_t) override { return {}; }
  backup::utils::Error Close() override { return {}; }
  std::string LocalAddr() const override { return "fuzz:0"; }

 private:
  std::string_view data_;
  std::size_t piece_;
};

bool SamePacket(const nvkitcore::MemdPacket& a, const nvkitcore::MemdPacket& b) {
  return a.magic == b.magic && a.opcode == b.opcode && a.datatype == b.datatype &&
         a.status == b.status && a.vbucket == b.vbucket && a.opaque == b.opaque && a.cas == b.cas &&
         a.key == b.key && a.extras == b.extras && a.value == b.value &&
         (a.frame_extras == nullptr) == (b.frame_extras == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Whole-buffer decoding, packet after packet.
  std::vector<nvkitcore::MemdPacket> decoded;
  std::string_view rest = input;
  while (!rest.empty()) {
    nvkitcore::MemdPacket packet;
    std::size_t used = 0;
    if (nvkitcore::DecodeMemdPacket(rest, packet, used)) break;
    const std::string_view wire = rest.substr(0, used);
    if (wire[0] != static_cast<char>(nvkitcore::kResExtMagic)) {
      std::string again;
      if (nvkitcore::AppendMemdPacket(packet, again) || again != wire) std::abort();
    }
    decoded.push_back(std::move(packet));
    rest.remove_prefix(used);
  }

  // The same bytes through the connection's reader must give the same packets.
  nvkitcore::MemdTcpConn conn(std::make_unique<PieceStream>(input, piece), "fuzz:1");
  for (std::size_t i = 0;; ++i) {
    nvkitcore::MemdPacket packet;
    if (conn.ReadPacket(packet)) {
      if (i != decoded.size()) std::abort();
      break;
    }
    if (i >= decoded.size() || !SamePacket(packet, decoded[i])) std::abort();
  }
  return 0;
}
