// The emulator's own KV packet codec: the 24-byte binary-protocol header with
// the cluster's extensions (flexible framing for server durations). Plain
// functions over byte buffers; no state, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testcluster::kv {

inline constexpr uint8_t kMagicRequest = 0x80;
inline constexpr uint8_t kMagicResponse = 0x81;
inline constexpr uint8_t kMagicFlexRequest = 0x08;
inline constexpr uint8_t kMagicFlexResponse = 0x18;
inline constexpr size_t kHeaderSize = 24;
// A peer's packet body above this ends the connection.
inline constexpr uint32_t kMaxBody = 256u << 20;

namespace op {
inline constexpr uint8_t kGet = 0x00, kSet = 0x01, kAdd = 0x02, kReplace = 0x03, kDelete = 0x04,
                         kNoop = 0x0a, kStat = 0x10, kHello = 0x1f, kSaslListMechs = 0x20,
                         kSaslAuth = 0x21, kSaslStep = 0x22, kGetAllVbSeqnos = 0x48,
                         kDcpOpen = 0x50, kDcpCloseStream = 0x52, kDcpStreamReq = 0x53,
                         kDcpGetFailoverLog = 0x54, kDcpStreamEnd = 0x55, kDcpSnapshotMarker = 0x56,
                         kDcpMutation = 0x57, kDcpDeletion = 0x58, kDcpExpiration = 0x59,
                         kDcpNoop = 0x5c, kDcpBufferAck = 0x5d, kDcpControl = 0x5e,
                         kSelectBucket = 0x89, kSetWithMeta = 0xa2, kDelWithMeta = 0xa8,
                         kGetClusterConfig = 0xb5, kGetErrorMap = 0xfe;
}  // namespace op

// One packet, viewing the bytes it was parsed from.
struct PacketView {
  uint8_t magic = 0;  // as on the wire
  uint8_t opcode = 0;
  uint8_t datatype = 0;
  uint16_t vbucket = 0;  // requests
  uint16_t status = 0;   // responses
  uint32_t opaque = 0;
  uint64_t cas = 0;
  std::string_view framing, extras, key, value;
  bool IsResponse() const { return magic == kMagicResponse || magic == kMagicFlexResponse; }
};

// Parses the packet at the start of data. Returns its total size, 0 when more
// bytes are needed, or -1 when the header is malformed (unknown magic, parts
// longer than the body, body above kMaxBody).
long ParsePacket(const char* data, size_t len, PacketView* out);

// Appends one encoded packet. With framing extras the magic must be one of the
// flexible ones (key length then travels in 8 bits).
void AppendPacket(std::string& out, uint8_t magic, uint8_t opcode, uint8_t datatype,
                  uint16_t vbucket_or_status, uint32_t opaque, uint64_t cas,
                  std::string_view extras, std::string_view key, std::string_view value,
                  std::string_view framing = {});

// Server-duration framing entry (id 0, 2 bytes) for a processing time.
std::string DurationFrame(uint64_t micros);
// The encoded 16-bit value of a duration: (2 * micros) ^ (1 / 1.74), rounded, capped.
uint16_t EncodeDuration(uint64_t micros);

void Put16(std::string& out, uint16_t v);
void Put32(std::string& out, uint32_t v);
void Put64(std::string& out, uint64_t v);
uint16_t Get16(const void* p);
uint32_t Get32(const void* p);
uint64_t Get64(const void* p);

// Printable command name, e.g. "SET", "DCP_STREAM_REQ", "CMD_x07" for unknown ones.
std::string CommandName(uint8_t opcode);

}  // namespace testcluster::kv
