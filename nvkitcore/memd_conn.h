#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "nvkitcore/buffered_reader.h"
#include "nvkitcore/byte_stream.h"
#include "nvkitcore/memd_packet.h"
#include "nvkitcore/tls_config.h"

namespace nvkitcore {

// Called by ReadPacket once a packet's header is in and before its body is read, with the
// header's fields in `head`, the body's length and the value's within it: the reader may
// wait there (for room to hold the body) and give `head` a buffer for the value. An error
// ends the read with it.
using MemdBodyGate = std::function<backup::utils::Error(MemdPacket& head, std::size_t body_len,
                                                        std::size_t value_len)>;

// MemdConn moves whole packets over one connection to a data server. WritePacket may be
// called from several threads at once (each packet goes out as one uninterrupted write);
// ReadPacket only from the connection's one reader thread; Close from any thread.
class MemdConn {
 public:
  virtual ~MemdConn() = default;
  virtual backup::utils::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  // Blocks until a whole packet has arrived and fills `packet` (expected fresh). A packet
  // refused as malformed (ErrMalformedPacket()) ends the connection; its header fields are
  // still filled in, and its extras and key when they could be read safely. With a gate,
  // the body is read only once the gate let it through.
  virtual backup::utils::Error ReadPacket(MemdPacket& packet,
                                          const MemdBodyGate* gate = nullptr) = 0;
  // From the reader's thread (a gate included): takes out of what has been received and
  // not yet read the whole requests of `opcode` that lie beyond the next `skip` bytes,
  // before the first packet not wholly received, appending them to `out` in order; they
  // are not read again. Nothing from the connection itself: only what is already here.
  virtual void TakeReceivedRequests(CommandCode opcode, std::size_t skip,
                                    std::vector<MemdPacket>& out) = 0;
  // True when ReadPacket has a whole packet at hand and will not wait for the peer.
  virtual bool HasWholePacket() const { return false; }
  virtual std::string RemoteAddr() const = 0;
  virtual backup::utils::Error WritePacket(const MemdPacket& packet) = 0;
  // Writes several packets with one write, in order; none of them is split or interleaved
  // with another writer's. The default writes them one by one.
  virtual backup::utils::Error WritePackets(const std::vector<const MemdPacket*>& packets);
};

// MemdTcpConn is the connection over a byte stream (TCP, or TLS over TCP). It owns the
// stream; the stream is closed by Close and released when the connection is destroyed.
class MemdTcpConn final : public MemdConn {
 public:
  MemdTcpConn(std::unique_ptr<ByteStream> stream, std::string remote_addr);

  backup::utils::Error Close() override;
  std::string LocalAddr() const override { return local_addr_; }
  backup::utils::Error ReadPacket(MemdPacket& packet, const MemdBodyGate* gate = nullptr) override;
  void TakeReceivedRequests(CommandCode opcode, std::size_t skip,
                            std::vector<MemdPacket>& out) override;
  bool HasWholePacket() const override;
  std::string RemoteAddr() const override { return remote_addr_; }
  backup::utils::Error WritePacket(const MemdPacket& packet) override;
  backup::utils::Error WritePackets(const std::vector<const MemdPacket*>& packets) override;

 private:
  // Values at least this long are written from where they are held instead of being
  // copied next to their header: below it a copy costs less than another part.
  static constexpr std::size_t kCopiedValueSize = 1024;

  // Reads the framing extras, extras and key of a packet refused for its body length.
  void ReadNamingParts(const MemdHeader& header, MemdPacket& packet);

  std::unique_ptr<ByteStream> conn_;
  BufferedReader reader_;
  std::uint8_t header_buf_[kMemdHeaderSize];
  std::string local_addr_;
  std::string remote_addr_;
};

// Dials `address` ("host:port") with an absolute deadline for the connect (and for the TLS
// handshake when `tls` is given). No read or write time-out is set afterwards.
backup::utils::Result<std::shared_ptr<MemdConn>> DialMemdConn(
    const std::string& address, const TlsConfig* tls,
    std::chrono::steady_clock::time_point deadline);

}  // namespace nvkitcore
