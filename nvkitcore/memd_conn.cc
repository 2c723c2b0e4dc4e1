#include "nvkitcore/memd_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "nvkitcore/logging.h"
#include "nvkitcore/tcp_stream.h"
#include "nvkitcore/tls_stream.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::Result;

Error MemdConn::WritePackets(const std::vector<const MemdPacket*>& packets) {
  for (const MemdPacket* packet : packets) {
    if (Error err = WritePacket(*packet)) return err;
  }
  return {};
}

namespace {

// A change stream brings many small packets back to back: one system call takes in
// hundreds of them. The buffer grows to this size only on a connection that keeps it
// full, so the many quiet connections of an export with many threads hold a few pages.
constexpr std::size_t kReadBufferSize = std::size_t{64} << 10;

}  // namespace

MemdTcpConn::MemdTcpConn(std::unique_ptr<ByteStream> stream, std::string remote_addr)
    : conn_(std::move(stream)),
      reader_(conn_.get(), kReadBufferSize),
      local_addr_(conn_->LocalAddr()),
      remote_addr_(std::move(remote_addr)) {}

Error MemdTcpConn::Close() { return conn_->Close(); }

Error MemdTcpConn::ReadPacket(MemdPacket& packet, const MemdBodyGate* gate) {
  if (Error err = reader_.ReadFull(reinterpret_cast<char*>(header_buf_), kMemdHeaderSize)) {
    return err;
  }
  MemdHeader header;
  const Error refused = ParseMemdHeader(header_buf_, header);
  // Even a refused packet says what it was, so that the request it belonged to can be
  // told why its connection ended.
  ApplyMemdHeader(header, packet);
  if (refused) {
    ReadNamingParts(header, packet);
    return refused;
  }
  const std::size_t value_len =
      header.body_len - header.frame_extras_len - header.extras_len - header.key_len;
  if (gate != nullptr) {
    if (Error err = (*gate)(packet, header.body_len, value_len)) return err;
  }
  // Each part is read straight into its field: one allocation for the value, none for
  // the short key and extras.
  if (header.frame_extras_len > 0) {
    char block[255];
    if (Error err = reader_.ReadFull(block, header.frame_extras_len)) return err;
    auto fe = std::make_shared<MemdFrameExtras>();
    if (Error err = DecodeFrameExtras(std::string_view(block, header.frame_extras_len), *fe)) {
      return err;
    }
    packet.frame_extras = std::move(fe);
  }
  packet.extras.resize(header.extras_len);
  packet.key.resize(header.key_len);
  if (Error err = reader_.ReadFull(packet.extras.data(), header.extras_len)) return err;
  if (Error err = reader_.ReadFull(packet.key.data(), header.key_len)) return err;
  // A value up to the largest a document may be is given its exact size at once: it
  // becomes resident only as its bytes arrive, and grown by steps it would end up to
  // twice its size (a string doubles), which a stream of large documents pays in full.
  // A larger value grows as its bytes arrive, so a peer that announces far more than
  // it sends cannot make us reserve the whole announced size up front.
  // A buffer the packet already holds is filled again if it fits and is not much larger:
  // change-stream packets are queued by their wire bytes, so the memory a queued packet
  // holds must stay near its size.
  constexpr std::size_t kExactUpTo = std::size_t{32} << 20;
  constexpr std::size_t kStep = 1 << 20;
  constexpr std::size_t kSlack = 64;
  const std::size_t held = packet.value.capacity();
  if (value_len <= kExactUpTo && (held < value_len || held > 2 * value_len + kSlack)) {
    std::string exact;
    exact.reserve(value_len);
    packet.value.swap(exact);
  }
  std::size_t have = 0;
  while (have < value_len) {
    const std::size_t n = std::min(kStep, value_len - have);
    packet.value.resize(have + n);
    if (Error err = reader_.ReadFull(packet.value.data() + have, n)) return err;
    have += n;
  }
  return {};
}

bool MemdTcpConn::HasWholePacket() const {
  const std::string_view held = reader_.Buffered();
  if (held.size() < kMemdHeaderSize) return false;
  MemdHeader header;
  if (ParseMemdHeader(reinterpret_cast<const std::uint8_t*>(held.data()), header)) return false;
  return held.size() - kMemdHeaderSize >= header.body_len;
}

void MemdTcpConn::TakeReceivedRequests(CommandCode opcode, std::size_t skip,
                                       std::vector<MemdPacket>& out) {
  std::size_t at = skip;
  for (;;) {
    const std::string_view buffered = reader_.Buffered();
    if (at > buffered.size() || buffered.size() - at < kMemdHeaderSize) return;
    MemdHeader header;
    // A packet not wholly here, or one that will end the connection when it is read in
    // its turn: nothing past it is looked at.
    if (ParseMemdHeader(reinterpret_cast<const std::uint8_t*>(buffered.data() + at), header)) {
      return;
    }
    const std::size_t whole = kMemdHeaderSize + std::size_t{header.body_len};
    if (buffered.size() - at < whole) return;
    if (header.magic != kReqMagic || header.opcode != opcode) {
      at += whole;
      continue;
    }
    MemdPacket packet;
    std::size_t used = 0;
    if (DecodeMemdPacket(buffered.substr(at, whole), packet, used)) return;
    reader_.Erase(at, used);
    out.push_back(std::move(packet));
  }
}

void MemdTcpConn::ReadNamingParts(const MemdHeader& header, MemdPacket& packet) {
  // Only a body over the limit leaves the small leading parts trustworthy: they lie
  // within the announced body. Nothing is read past them.
  const std::size_t fixed = std::size_t{header.frame_extras_len} + std::size_t{header.extras_len} +
                            std::size_t{header.key_len};
  if (header.body_len <= kMaxMemdBodySize || fixed > header.body_len) return;
  char block[255];
  if (reader_.ReadFull(block, header.frame_extras_len)) return;
  packet.extras.resize(header.extras_len);
  packet.key.resize(header.key_len);
  if (reader_.ReadFull(packet.extras.data(), header.extras_len) ||
      reader_.ReadFull(packet.key.data(), header.key_len)) {
    packet.extras.clear();
    packet.key.clear();
  }
}

Error MemdTcpConn::WritePacket(const MemdPacket& packet) {
  std::string buf;
  buf.reserve(kMemdHeaderSize + packet.extras.size() + packet.key.size() +
              RequestValue(packet).size());
  if (Error err = AppendMemdPacket(packet, buf)) return err;
  return conn_->WriteAll(buf.data(), buf.size());
}

Error MemdTcpConn::WritePackets(const std::vector<const MemdPacket*>& packets) {
  // The headers, extras, keys and small values are copied into one buffer; a larger
  // value goes out from where it is held, as a part of its own of one gathering write.
  struct Part {
    const char* data;  // a value held elsewhere, or null: `len` bytes of `heads` at `off`
    std::size_t off = 0;
    std::size_t len = 0;
  };
  std::size_t copied = 0;
  for (const MemdPacket* p : packets) {
    const std::size_t value = RequestValue(*p).size();
    copied +=
        kMemdHeaderSize + p->extras.size() + p->key.size() + (value < kCopiedValueSize ? value : 0);
  }
  std::string heads;
  heads.reserve(copied);
  std::vector<Part> parts;
  parts.reserve(2 * packets.size() + 1);
  std::size_t run = 0;  // where the bytes of `heads` not yet in a part begin
  for (const MemdPacket* p : packets) {
    if (Error err = AppendMemdPacketHead(*p, heads)) return err;
    const std::string_view value = RequestValue(*p);
    if (value.size() < kCopiedValueSize) {
      heads.append(value);
      continue;
    }
    parts.push_back(Part{nullptr, run, heads.size() - run});
    parts.push_back(Part{value.data(), 0, value.size()});
    run = heads.size();
  }
  if (run < heads.size()) parts.push_back(Part{nullptr, run, heads.size() - run});
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (const Part& part : parts) {
    if (part.len == 0) continue;
    const char* base = part.data != nullptr ? part.data : heads.data() + part.off;
    iov.push_back(iovec{const_cast<char*>(base), part.len});
  }
  return conn_->WriteAllParts(iov.data(), iov.size());
}

Result<std::shared_ptr<MemdConn>> DialMemdConn(const std::string& address, const TlsConfig* tls,
                                               std::chrono::steady_clock::time_point deadline) {
  auto fd = DialTcp(address, deadline);
  if (!fd.ok()) return fd.error();
  // Small writes may be coalesced by the kernel: a pipelined connection gains from it.
  int off = 0;
  if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off) != 0) {
    LogWarnf("Failed to disable TCP nodelay ({})", ErrnoText(errno));
  }
  std::unique_ptr<ByteStream> stream;
  if (tls != nullptr) {
    auto tls_stream = TlsStream::Handshake(std::move(fd).value(), *tls, address, deadline);
    if (!tls_stream.ok()) return tls_stream.error();
    stream = std::move(tls_stream).value();
  } else {
    stream = std::make_unique<TcpStream>(std::move(fd).value(), address);
  }
  return std::shared_ptr<MemdConn>(std::make_shared<MemdTcpConn>(std::move(stream), address));
}

}  // namespace nvkitcore
