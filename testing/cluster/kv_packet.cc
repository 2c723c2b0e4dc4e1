/*
 * Encodes and decodes KV packets in the 24-byte header format, using big-endian helpers for 16-,
 * 32- and 64-bit fields. ParsePacket reads a header whose layout depends on the magic (classic or
 * flexible) and checks the lengths it claims. It then exposes framing, extras, key and value as
 * views into the caller's buffer. AppendPacket writes the same layout in the opposite direction.
 * EncodeDuration and DurationFrame build the server-duration framing entry. CommandName gives the
 * opcode names used in the cluster's request log.
 */
#include "testing/cluster/kv_packet.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace testcluster::kv {

uint16_t Get16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // Big-endian: the bytes 0x12 0x34 give 0x1234.
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t Get32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint64_t Get64(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // The high word comes from the first four bytes and the low word from the next four.
  return uint64_t{Get32(b)} << 32 | Get32(b + 4);
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}

long ParsePacket(const char* data, size_t len, PacketView* out) {
  // Fewer than 24 bytes cannot hold a header, so the caller is asked for more data.
  if (len < kHeaderSize) return 0;
  const auto* h = reinterpret_cast<const uint8_t*>(data);
  uint8_t magic = h[0];
  size_t framing = 0, keylen = 0;
  switch (magic) {
    case kMagicRequest:
    case kMagicResponse:
      keylen = Get16(h + 2);
      break;
    case kMagicFlexRequest:
    case kMagicFlexResponse:
      // Flexible magics split the classic 16-bit key length into an 8-bit framing length and an
      // 8-bit key length.
      framing = h[2];
      keylen = h[3];
      break;
    default:
      return -1;
  }
  size_t extlen = h[4];
  uint32_t body = Get32(h + 8);
  // The body is bounded before completeness is checked, so an oversized or inconsistent header
  // ends the stream at once instead of waiting for bytes that might never come.
  if (body > kMaxBody || framing + extlen + keylen > body) return -1;
  if (len < kHeaderSize + body) return 0;
  out->magic = magic;
  out->opcode = h[1];
  out->datatype = h[5];
  bool response = magic == kMagicResponse || magic == kMagicFlexResponse;
  // Bytes 6 and 7 hold the status in responses and the vbucket in requests; the field that does
  // not apply is left at 0.
  out->status = response ? Get16(h + 6) : 0;
  out->vbucket = response ? 0 : Get16(h + 6);
  out->opaque = Get32(h + 12);
  out->cas = Get64(h + 16);
  // Every view points into data, so the caller's buffer must outlive the PacketView.
  const char* b = data + kHeaderSize;
  out->framing = std::string_view(b, framing);
  out->extras = std::string_view(b + framing, extlen);
  out->key = std::string_view(b + framing + extlen, keylen);
  out->value = std::string_view(b + framing + extlen + keylen, body - framing - extlen - keylen);
  // Example: a body of 10 with 3 framing bytes, no extras and a 2-byte key leaves a 5-byte value,
  // and the function returns 34.
  return static_cast<long>(kHeaderSize + body);
}

void AppendPacket(std::string& out, uint8_t magic, uint8_t opcode, uint8_t datatype,
                  uint16_t vbucket_or_status, uint32_t opaque, uint64_t cas,
                  std::string_view extras, std::string_view key, std::string_view value,
                  std::string_view framing) {
  size_t start = out.size();
  out.resize(start + kHeaderSize);
  auto* h = reinterpret_cast<uint8_t*>(&out[start]);
  h[0] = magic;
  h[1] = opcode;
  // In a flexible header only the low 8 bits of the key length fit in byte 3.
  if (magic == kMagicFlexRequest || magic == kMagicFlexResponse) {
    h[2] = static_cast<uint8_t>(framing.size());
    h[3] = static_cast<uint8_t>(key.size());
  } else {
    h[2] = static_cast<uint8_t>(key.size() >> 8);
    h[3] = static_cast<uint8_t>(key.size());
  }
  h[4] = static_cast<uint8_t>(extras.size());
  h[5] = datatype;
  h[6] = static_cast<uint8_t>(vbucket_or_status >> 8);
  h[7] = static_cast<uint8_t>(vbucket_or_status);
  uint32_t body = static_cast<uint32_t>(framing.size() + extras.size() + key.size() + value.size());
  // Body length, opaque and CAS are written most significant byte first, matching Get32 and Get64.
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(body >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<uint8_t>(opaque >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) h[16 + i] = static_cast<uint8_t>(cas >> (56 - 8 * i));
  out.append(framing);
  out.append(extras);
  out.append(key);
  out.append(value);
}

uint16_t EncodeDuration(uint64_t micros) {
  // Example: 1509 microseconds gives 3018 raised to 1/1.74, about 99.96, which rounds to 100;
  // decoding 100 gives 100^1.74 / 2, about 1510.
  double e = std::round(std::pow(2.0 * static_cast<double>(micros), 1.0 / 1.74));
  // Values reach the cap from about 120 million microseconds, roughly two minutes.
  if (e > 65535) return 65535;
  return static_cast<uint16_t>(e);
}

std::string DurationFrame(uint64_t micros) {
  std::string f;
  f.push_back(0x02);  // id 0, two bytes
  Put16(f, EncodeDuration(micros));
  return f;
}

std::string CommandName(uint8_t opcode) {
  switch (opcode) {
    case op::kGet:
      return "GET";
    case op::kSet:
      return "SET";
    case op::kAdd:
      return "ADD";
    case op::kReplace:
      return "REPLACE";
    case op::kDelete:
      return "DELETE";
    case op::kNoop:
      return "NOOP";
    case op::kStat:
      return "STAT";
    case op::kHello:
      return "HELLO";
    case op::kSaslListMechs:
      return "SASL_LIST_MECHS";
    case op::kSaslAuth:
      return "SASL_AUTH";
    case op::kSaslStep:
      return "SASL_STEP";
    case op::kGetAllVbSeqnos:
      return "GET_ALL_VB_SEQNOS";
    case op::kDcpOpen:
      return "DCP_OPEN";
    case op::kDcpCloseStream:
      return "DCP_CLOSE_STREAM";
    case op::kDcpStreamReq:
      return "DCP_STREAM_REQ";
    case op::kDcpGetFailoverLog:
      return "DCP_GET_FAILOVER_LOG";
    case op::kDcpStreamEnd:
      return "DCP_STREAM_END";
    case op::kDcpSnapshotMarker:
      return "DCP_SNAPSHOT_MARKER";
    case op::kDcpMutation:
      return "DCP_MUTATION";
    case op::kDcpDeletion:
      return "DCP_DELETION";
    case op::kDcpExpiration:
      return "DCP_EXPIRATION";
    case op::kDcpNoop:
      return "DCP_NOOP";
    case op::kDcpBufferAck:
      return "DCP_BUFFER_ACK";
    case op::kDcpControl:
      return "DCP_CONTROL";
    case op::kSelectBucket:
      return "SELECT_BUCKET";
    case op::kSetWithMeta:
      return "SET_WITH_META";
    case op::kDelWithMeta:
      return "DEL_WITH_META";
    case op::kGetClusterConfig:
      return "GET_CLUSTER_CONFIG";
    case op::kGetErrorMap:
      return "GET_ERROR_MAP";
  }
  char buf[16];
  // Unnamed opcodes print as two lowercase hex digits, so 0xab becomes "CMD_xab".
  snprintf(buf, sizeof buf, "CMD_x%02x", opcode);
  return buf;
}

}  // namespace testcluster::kv
