#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/utils/error.h"

namespace nvkitcore {

using CommandMagic = std::uint8_t;
using CommandCode = std::uint8_t;

inline constexpr CommandMagic kReqMagic = 0x80;
inline constexpr CommandMagic kResMagic = 0x81;
// Responses that carry framing extras use this magic on the wire only; the reader
// stores them as kResMagic.
inline constexpr CommandMagic kResExtMagic = 0x18;

inline constexpr std::uint8_t kDatatypeSnappy = 0x02;

inline constexpr std::size_t kMemdHeaderSize = 24;
// The largest body (and the largest decompressed value) a peer may announce;
// anything above it is a protocol error that ends the connection.
inline constexpr std::size_t kMaxMemdBodySize = 256u * 1024 * 1024;

// Every number of a packet and of its extras is big-endian: the most
// significant byte first. `width` is 1 to 8 bytes; the caller has checked that
// they are there.
inline std::uint64_t LoadBigEndian(const void* at, int width) {
  const auto* p = static_cast<const unsigned char*>(at);
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}
inline void StoreBigEndian(void* at, std::uint64_t value, int width) {
  auto* p = static_cast<unsigned char*>(at);
  for (int i = width - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<unsigned char>(value);
}
inline void AppendBigEndian(std::string& out, std::uint64_t value, int width) {
  out.resize(out.size() + static_cast<std::size_t>(width));
  StoreBigEndian(out.data() + out.size() - width, value, width);
}

// Opcodes this package sends or dispatches on.
namespace cmd {
inline constexpr CommandCode kGet = 0x00;
inline constexpr CommandCode kSet = 0x01;
inline constexpr CommandCode kAdd = 0x02;
inline constexpr CommandCode kReplace = 0x03;
inline constexpr CommandCode kDelete = 0x04;
inline constexpr CommandCode kNoop = 0x0a;
inline constexpr CommandCode kVersion = 0x0b;
inline constexpr CommandCode kAppend = 0x0e;
inline constexpr CommandCode kPrepend = 0x0f;
inline constexpr CommandCode kStat = 0x10;
inline constexpr CommandCode kHello = 0x1f;
inline constexpr CommandCode kSaslListMechs = 0x20;
inline constexpr CommandCode kSaslAuth = 0x21;
inline constexpr CommandCode kSaslStep = 0x22;
inline constexpr CommandCode kDcpStreamEnd = 0x55;
inline constexpr CommandCode kDcpSnapshotMarker = 0x56;
inline constexpr CommandCode kDcpMutation = 0x57;
inline constexpr CommandCode kDcpDeletion = 0x58;
inline constexpr CommandCode kDcpExpiration = 0x59;
inline constexpr CommandCode kDcpNoop = 0x5c;
inline constexpr CommandCode kDcpBufferAck = 0x5d;
inline constexpr CommandCode kSelectBucket = 0x89;
inline constexpr CommandCode kSetMeta = 0xa2;
inline constexpr CommandCode kDelMeta = 0xa8;
inline constexpr CommandCode kGetClusterConfig = 0xb5;
inline constexpr CommandCode kGetErrorMap = 0xfe;
}  // namespace cmd

// Framing extras decoded from a received response. Only the packet reader creates it.
struct MemdFrameExtras {
  bool has_srv_duration = false;
  std::chrono::nanoseconds srv_duration{0};
};

// One protocol packet as every layer of the client sees it. A plain value: copy it
// freely; the frame extras are shared and immutable.
struct MemdPacket {
  CommandMagic magic = 0;
  CommandCode opcode = 0;
  std::uint8_t datatype = 0;
  std::uint16_t status = 0;   // responses only
  std::uint16_t vbucket = 0;  // requests and server-initiated packets
  std::uint32_t opaque = 0;
  std::uint64_t cas = 0;
  std::string key;
  std::string extras;
  std::string value;
  // On a request to send: the value held elsewhere and shared, instead of `value` (which
  // is then empty), so that a caller keeping the bytes for a retry needs no copy.
  std::shared_ptr<const std::string> shared_value;
  // Set on received responses that carried framing extras; never on a packet to send.
  std::shared_ptr<const MemdFrameExtras> frame_extras;
};

// The value bytes a request carries: its shared value when it has one, else `value`.
inline std::string_view RequestValue(const MemdPacket& packet) {
  return packet.shared_value ? std::string_view(*packet.shared_value)
                             : std::string_view(packet.value);
}

// The fixed header of a received packet, lengths checked against each other.
struct MemdHeader {
  CommandMagic magic = 0;  // as on the wire (0x18 kept)
  CommandCode opcode = 0;
  std::uint8_t datatype = 0;
  std::uint16_t status_or_vbucket = 0;
  std::uint8_t frame_extras_len = 0;
  std::uint16_t key_len = 0;
  std::uint8_t extras_len = 0;
  std::uint32_t body_len = 0;
  std::uint32_t opaque = 0;
  std::uint64_t cas = 0;
};

// The error every malformed packet from a peer is reported with (recognise it with Is());
// it is also ErrProtocol().
const backup::utils::Error& ErrMalformedPacket();

// Decodes and checks a 24-byte header: the body may not exceed kMaxMemdBodySize and the
// framing extras, extras and key must fit inside it.
backup::utils::Error ParseMemdHeader(const std::uint8_t* header, MemdHeader& out);

// Fills `out` from a checked header: magic, opcode, datatype, status or vbucket, opaque,
// CAS (magic 0x18 is stored as 0x81). Does not touch key, extras, value or frame extras.
void ApplyMemdHeader(const MemdHeader& header, MemdPacket& out);

// Decodes a framing-extras block. Unknown ids are skipped; an entry running past the block
// or a server-duration entry shorter than two bytes is malformed.
backup::utils::Error DecodeFrameExtras(std::string_view block, MemdFrameExtras& out);

// The server duration an encoded 16-bit value stands for: e^1.74 / 2 microseconds.
std::chrono::nanoseconds DecodeSrvDuration(std::uint16_t encoded);

// Decodes one whole packet from `data`; `consumed` receives its length. A buffer that
// does not yet hold a whole packet returns ErrIncompletePacket().
backup::utils::Error DecodeMemdPacket(std::string_view data, MemdPacket& out,
                                      std::size_t& consumed);
const backup::utils::Error& ErrIncompletePacket();

// Appends the wire form of `packet` to `out`. Refuses packets with frame extras ("cannot
// write framing extras") and keys or extras too long for their header fields.
backup::utils::Error AppendMemdPacket(const MemdPacket& packet, std::string& out);
// Like AppendMemdPacket without the value: the header, extras and key, which the value
// follows on the wire.
backup::utils::Error AppendMemdPacketHead(const MemdPacket& packet, std::string& out);

// The printable name of an opcode ("CMD_SET", or "CMD_x07" for one without a name).
std::string GetCommandName(CommandCode opcode);

}  // namespace nvkitcore
