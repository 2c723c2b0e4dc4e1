// A deliberately small KV client for the emulator's own tests: blocking
// socket (optionally TLS), whole packets in and out, nothing shared with the
// emulator's codec. One thread per client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testcluster::testclient {

// One decoded packet; framing stays empty unless the header magic is 0x18.
struct Packet {
  uint8_t magic = 0, opcode = 0, datatype = 0;
  uint16_t status = 0, vbucket = 0;  // bytes 6-7, as status for responses
  uint32_t opaque = 0;
  uint64_t cas = 0;
  std::string framing, extras, key, value;
};

// Appends the low `bytes` bytes of v, most significant first: Be(s, 0x0102, 2) appends 0x01 then
// 0x02.
inline void Be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads `bytes` bytes from `at` as one big-endian number; the caller must make sure they exist.
inline uint64_t FromBe(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

inline std::string Encode(uint8_t opcode, std::string_view key, std::string_view extras,
                          std::string_view value, uint16_t vbucket, uint32_t opaque,
                          uint64_t cas = 0, uint8_t datatype = 0, uint8_t magic = 0x80) {
  std::string out;
  out.push_back(static_cast<char>(magic));
  out.push_back(static_cast<char>(opcode));
  Be(out, key.size(), 2);
  out.push_back(static_cast<char>(extras.size()));
  out.push_back(static_cast<char>(datatype));
  Be(out, vbucket, 2);
  // The total body length covers extras, key and value; with 4 extras bytes, key "k" and value
  // "vv" it is 7.
  Be(out, extras.size() + key.size() + value.size(), 4);
  Be(out, opaque, 4);
  Be(out, cas, 8);
  out.append(extras);
  out.append(key);
  out.append(value);
  return out;
}

class Client {
 public:
  ~Client() { Close(); }

  // A failed connect or TLS connect returns false with fd_ still open; Close, run by the
  // destructor, releases it.
  bool Connect(const std::string& host, uint16_t port, SSL_CTX* tls = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // Every later Read gives up after five seconds of silence unless SetTimeout is called again.
    SetTimeout(5000);
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) return false;
    }
    return true;
  }

  void SetTimeout(int ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                    : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  uint32_t Send(uint8_t opcode, std::string_view key = {}, std::string_view extras = {},
                std::string_view value = {}, uint16_t vbucket = 0, uint64_t cas = 0,
                uint8_t datatype = 0) {
    uint32_t opaque = ++opaque_;
    // The send result is not checked; a broken connection only shows up when the answer never
    // arrives.
    SendRaw(Encode(opcode, key, extras, value, vbucket, opaque, cas, datatype));
    return opaque;
  }

  // The next packet, or nothing at the timeout or the end of the stream.
  std::optional<Packet> Read() {
    std::string h;
    // Every packet starts with a 24-byte header, read whole before any body.
    if (!Fill(h, 24)) return std::nullopt;
    Packet p;
    p.magic = static_cast<uint8_t>(h[0]);
    p.opcode = static_cast<uint8_t>(h[1]);
    size_t framing = 0, keylen = FromBe(h, 2, 2);
    // With magic 0x18, the two bytes that otherwise hold the key length are split into a framing
    // length and a key length.
    if (p.magic == 0x18) {
      framing = static_cast<uint8_t>(h[2]);
      keylen = static_cast<uint8_t>(h[3]);
    }
    size_t extlen = static_cast<uint8_t>(h[4]);
    p.datatype = static_cast<uint8_t>(h[5]);
    // The same header field is stored in both members, so a caller reads whichever one fits the
    // packet direction.
    p.status = p.vbucket = static_cast<uint16_t>(FromBe(h, 6, 2));
    size_t body = FromBe(h, 8, 4);
    p.opaque = static_cast<uint32_t>(FromBe(h, 12, 4));
    p.cas = FromBe(h, 16, 8);
    std::string b;
    if (!Fill(b, body)) return std::nullopt;
    p.framing = b.substr(0, framing);
    p.extras = b.substr(framing, extlen);
    p.key = b.substr(framing + extlen, keylen);
    // Whatever follows framing, extras and key is the value.
    p.value = b.substr(framing + extlen + keylen);
    // Counted only for packets read in full.
    bytes_read_ += 24 + body;
    return p;
  }

  // Sends and reads the answer with the same opaque (skipping nothing else).
  Packet Call(uint8_t opcode, std::string_view key = {}, std::string_view extras = {},
              std::string_view value = {}, uint16_t vbucket = 0, uint64_t cas = 0,
              uint8_t datatype = 0) {
    uint32_t opaque = Send(opcode, key, extras, value, vbucket, cas, datatype);
    for (;;) {
      auto p = Read();
      if (!p) {
        Packet none;
        // 0xffff stands for a timeout or a closed stream.
        none.status = 0xffff;  // no answer
        return none;
      }
      // Packets with another opaque, or with a magic other than 0x81 or 0x18, are read and
      // dropped; if the answer never comes, this keeps reading until Read fails.
      if (p->opaque == opaque && (p->magic == 0x81 || p->magic == 0x18)) return *p;
    }
  }

  std::vector<uint16_t> Hello(std::vector<uint16_t> features) {
    std::string v;
    for (auto f : features) Be(v, f, 2);
    Packet p = Call(0x1f, "{\"a\":\"test\",\"i\":\"1/2\"}", {}, v);
    std::vector<uint16_t> out;
    // Reads the reply two bytes at a time; a trailing odd byte is ignored.
    for (size_t i = 0; i + 1 < p.value.size(); i += 2) {
      out.push_back(static_cast<uint16_t>(FromBe(p.value, i, 2)));
    }
    return out;
  }

  uint16_t Plain(const std::string& user, const std::string& password) {
    std::string v;
    // The value is a zero byte, the user, another zero byte, then the password.
    v.push_back('\0');
    v += user;
    v.push_back('\0');
    v += password;
    return Call(0x21, "PLAIN", {}, v).status;
  }

  uint16_t Select(const std::string& bucket) { return Call(0x89, bucket).status; }

  uint64_t bytes_read() const { return bytes_read_; }

 private:
  // A receive timeout or a closed peer makes recv or SSL_read return 0 or less, and the partly
  // filled string is dropped.
  bool Fill(std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      long r = ssl_ ? SSL_read(ssl_, out.data() + got, static_cast<int>(n - got))
                    : recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  uint32_t opaque_ = 0;
  uint64_t bytes_read_ = 0;
};

}  // namespace testcluster::testclient
