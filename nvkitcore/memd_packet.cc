/*
 * Converts packets with a 24-byte header between their wire bytes and MemdPacket values. Decoding
 * runs DecodeMemdPacket through ParseMemdHeader, which checks the lengths, then ApplyMemdHeader
 * for the fixed fields and DecodeFrameExtras for any framing block, and finally slices extras, key
 * and value in wire order. Encoding runs AppendMemdPacket through AppendMemdPacketHead, which
 * checks every length before writing anything, then appends the value. A buffer too short for a
 * whole packet yields ErrIncompletePacket rather than a malformed error, so the caller can read
 * more bytes and try again.
 */
#include "nvkitcore/memd_packet.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "nvkitcore/errors.h"

namespace nvkitcore {

using backup::utils::Error;

namespace {

// Wraps the text under ErrMalformedPacket, so a caller matching that error, or ErrProtocol through
// it, catches every header and framing failure.
Error Malformed(std::string what) {
  return backup::utils::WrapError(fmt::format("malformed packet: {}", what), ErrMalformedPacket());
}

}  // namespace

// The error is allocated once and never destroyed, so the returned reference stays valid for every
// caller, even during static destruction.
const Error& ErrMalformedPacket() {
  // A malformed packet is the client's protocol error, so callers may test either.
  static const Error& err = *new Error(backup::utils::WrapError("malformed packet", ErrProtocol()));
  return err;
}

// Kept apart from the malformed error: it means "wait for more bytes", not a protocol fault.
const Error& ErrIncompletePacket() {
  static const Error& err = *new Error(backup::utils::NewError("incomplete packet"));
  return err;
}

// Precondition: h points at kMemdHeaderSize readable bytes. Resetting out first keeps the framing
// length zero for magics that carry none.
Error ParseMemdHeader(const std::uint8_t* h, MemdHeader& out) {
  out = MemdHeader{};
  out.magic = h[0];
  out.opcode = h[1];
  // With the framing-extras magic, bytes 2 and 3 are two one-byte lengths, framing then key;
  // otherwise they form one 16-bit key length.
  if (out.magic == kResExtMagic) {
    out.frame_extras_len = h[2];
    out.key_len = h[3];
  } else {
    out.key_len = static_cast<std::uint16_t>(LoadBigEndian(h + 2, 2));
  }
  out.extras_len = h[4];
  out.datatype = h[5];
  out.status_or_vbucket = static_cast<std::uint16_t>(LoadBigEndian(h + 6, 2));
  out.body_len = static_cast<std::uint32_t>(LoadBigEndian(h + 8, 4));
  out.opaque = static_cast<std::uint32_t>(LoadBigEndian(h + 12, 4));
  out.cas = LoadBigEndian(h + 16, 8);
  // Checked from the header alone, so an oversized body is refused before the caller buffers any
  // of it.
  if (out.body_len > kMaxMemdBodySize) {
    return Malformed(fmt::format("body of {} bytes exceeds the limit of {} bytes", out.body_len,
                                 kMaxMemdBodySize));
  }
  // The sum is at most 255 + 255 + 65535, so it cannot overflow. The rest of the body is the
  // value: framing 6, key 1 and body 9 leave a 2-byte value.
  const std::size_t fixed =
      std::size_t{out.frame_extras_len} + std::size_t{out.extras_len} + std::size_t{out.key_len};
  if (fixed > out.body_len) {
    return Malformed(fmt::format("framing extras, extras and key ({} bytes) exceed the body ({})",
                                 fixed, out.body_len));
  }
  return {};
}

void ApplyMemdHeader(const MemdHeader& header, MemdPacket& out) {
  // Later layers see a single response magic, and bytes 6–7 are still read as the status below.
  out.magic = header.magic == kResExtMagic ? kResMagic : header.magic;
  out.opcode = header.opcode;
  out.datatype = header.datatype;
  if (header.magic == kResMagic || header.magic == kResExtMagic) {
    out.status = header.status_or_vbucket;
  } else {
    out.vbucket = header.status_or_vbucket;
  }
  out.opaque = header.opaque;
  out.cas = header.cas;
}

std::chrono::nanoseconds DecodeSrvDuration(std::uint16_t encoded) {
  // Computes encoded^1.74 / 2 microseconds, truncated: 100 gives about 1509.98 and so 1509 µs; 1
  // gives 0.5 and so 0.
  const double us = std::pow(static_cast<double>(encoded), 1.74) / 2;
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}

Error DecodeFrameExtras(std::string_view block, MemdFrameExtras& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t pos = 0;
  const std::size_t n = block.size();
  // Each entry opens with a byte whose high nibble is the id and low nibble the length; 15 in a
  // nibble adds the next byte, so 0xff 0x01 0x02 means id 16, length 17.
  while (pos < n) {
    const std::uint8_t head = p[pos++];
    std::size_t id = head >> 4;
    std::size_t len = head & 0x0f;
    if (id == 15) {
      if (pos >= n) return Malformed("framing entry id escape runs past the block");
      id += p[pos++];
    }
    if (len == 15) {
      if (pos >= n) return Malformed("framing entry length escape runs past the block");
      len += p[pos++];
    }
    // pos never exceeds n here, so n - pos cannot underflow.
    if (len > n - pos) return Malformed("framing entry data runs past the block");
    // Only id 0 is read, from its first two bytes; other ids are stepped over. A later id-0 entry
    // overwrites an earlier one, and out is never cleared.
    if (id == 0) {
      if (len < 2) return Malformed("server duration entry shorter than two bytes");
      out.has_srv_duration = true;
      out.srv_duration = DecodeSrvDuration(static_cast<std::uint16_t>(LoadBigEndian(p + pos, 2)));
    }
    pos += len;
  }
  return {};
}

Error DecodeMemdPacket(std::string_view data, MemdPacket& out, std::size_t& consumed) {
  consumed = 0;
  // consumed stays 0 on every error, so the caller discards nothing from its buffer.
  if (data.size() < kMemdHeaderSize) return ErrIncompletePacket();
  MemdHeader header;
  if (Error err = ParseMemdHeader(reinterpret_cast<const std::uint8_t*>(data.data()), header)) {
    return err;
  }
  // The subtraction cannot underflow because size is at least 24 here.
  if (data.size() - kMemdHeaderSize < header.body_len) return ErrIncompletePacket();
  std::string_view body = data.substr(kMemdHeaderSize, header.body_len);
  // out is reset only after both checks pass, so a malformed or short buffer leaves the caller's
  // packet untouched.
  out = MemdPacket{};
  ApplyMemdHeader(header, out);
  if (header.frame_extras_len > 0) {
    auto fe = std::make_shared<MemdFrameExtras>();
    if (Error err = DecodeFrameExtras(body.substr(0, header.frame_extras_len), *fe)) return err;
    out.frame_extras = std::move(fe);
  }
  // The header check guarantees these lengths fit the body, so each prefix removal takes exactly
  // its field.
  body.remove_prefix(header.frame_extras_len);
  out.extras.assign(body.substr(0, header.extras_len));
  body.remove_prefix(header.extras_len);
  out.key.assign(body.substr(0, header.key_len));
  body.remove_prefix(header.key_len);
  out.value.assign(body);
  // Covers one packet only; any bytes after it belong to the next.
  consumed = kMemdHeaderSize + header.body_len;
  return {};
}

Error AppendMemdPacket(const MemdPacket& packet, std::string& out) {
  if (Error err = AppendMemdPacketHead(packet, out)) return err;
  out.append(RequestValue(packet));
  return {};
}

Error AppendMemdPacketHead(const MemdPacket& packet, std::string& out) {
  // All checks come before out is resized, so on any error out keeps its previous contents.
  if (packet.frame_extras) return backup::utils::NewError("cannot write framing extras");
  if (packet.key.size() > std::numeric_limits<std::uint16_t>::max()) {
    return backup::utils::NewError(fmt::format("key of {} bytes is too long", packet.key.size()));
  }
  if (packet.extras.size() > std::numeric_limits<std::uint8_t>::max()) {
    return backup::utils::NewError(
        fmt::format("extras of {} bytes are too long", packet.extras.size()));
  }
  const std::string_view value = RequestValue(packet);
  // The body length counts the value even though this function does not write it, so exactly
  // RequestValue(packet) must follow.
  const std::size_t body = packet.extras.size() + packet.key.size() + value.size();
  if (body > std::numeric_limits<std::uint32_t>::max()) {
    return backup::utils::NewError(fmt::format("packet body of {} bytes is too long", body));
  }
  const std::size_t start = out.size();
  out.resize(start + kMemdHeaderSize);
  auto* h = reinterpret_cast<std::uint8_t*>(out.data() + start);
  h[0] = packet.magic;
  h[1] = packet.opcode;
  StoreBigEndian(h + 2, static_cast<std::uint16_t>(packet.key.size()), 2);
  h[4] = static_cast<std::uint8_t>(packet.extras.size());
  h[5] = packet.datatype;
  // Only kResMagic writes the status; any other magic writes the vbucket.
  StoreBigEndian(h + 6, packet.magic == kResMagic ? packet.status : packet.vbucket, 2);
  StoreBigEndian(h + 8, static_cast<std::uint32_t>(body), 4);
  StoreBigEndian(h + 12, packet.opaque, 4);
  StoreBigEndian(h + 16, packet.cas, 8);
  out.append(packet.extras);
  out.append(packet.key);
  return {};
}

}  // namespace nvkitcore
