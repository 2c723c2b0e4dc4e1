/*
 * Runs the glibc-backed resolver end to end against a DNS server thread on loopback UDP that is
 * built in the test. The server echoes each question and answers it with a fixed SRV list or
 * NXDOMAIN, recording the last name asked. The tests check query-name assembly, record parsing,
 * priority order, that a same-priority shuffle loses no record, how Resolve falls back when a
 * look-up fails or finds nothing, and the refusal of a bad server address.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvconnstr/resolve.h"

namespace nvconnstr {
namespace {

// A one-question DNS server on loopback UDP that answers every SRV query from a
// fixed record list (or with NXDOMAIN), so the system resolver's parsing is
// tested without touching the network.
class FakeDnsServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, read back with getsockname. The 50 ms
  // receive timeout wakes Serve regularly to check stop_. The thread starts last, once every
  // member it reads is set.
  explicit FakeDnsServer(std::vector<SrvRecord> records, bool nxdomain = false)
      : records_(std::move(records)), nxdomain_(nxdomain) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins before closing, so the serving thread never uses a closed descriptor. It notices stop_
  // within one receive timeout.
  ~FakeDnsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string last_question() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_question_;
  }

 private:
  // Appends a 16-bit value big-endian, as DNS wire format requires.
  static void Put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }
  // Encodes a dotted name as length-prefixed labels ending in a zero byte: "a.b" becomes \1 a \1 b
  // \0, and "" becomes the lone root byte.
  static std::string Labels(const std::string& name) {
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<char>(dot - start));
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    out.push_back('\0');
    return out;
  }

  void Serve() {
    while (!stop_) {
      char buf[512];
      sockaddr_in peer{};
      socklen_t peer_len = sizeof(peer);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      // Skips timeouts (n is -1) and anything shorter than the 12-byte DNS header.
      if (n < 12) continue;
      std::string query(buf, static_cast<size_t>(n));
      size_t q_end = 12;
      std::string name;
      // Rebuilds the dotted question name from its labels, which follow the header.
      while (q_end < query.size() && query[q_end] != 0) {
        size_t len = static_cast<unsigned char>(query[q_end]);
        if (!name.empty()) name += ".";
        name += query.substr(q_end + 1, len);
        q_end += len + 1;
      }
      q_end += 5;  // root label, type, class
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_question_ = name;
      }
      // Copies the query ID so the resolver accepts the reply as the answer to its query.
      std::string reply = query.substr(0, 2);
      // Standard DNS header flags: a response with recursion desired and available, and rcode 0
      // (no error) or 3 (NXDOMAIN).
      Put16(reply, nxdomain_ ? 0x8183 : 0x8180);
      // One question, the answer count, and no authority or additional records.
      Put16(reply, 1);
      Put16(reply, nxdomain_ ? 0 : static_cast<std::uint16_t>(records_.size()));
      Put16(reply, 0);
      Put16(reply, 0);
      // Echoes the question section (name, type, class) verbatim, as a reply must.
      reply += query.substr(12, q_end - 12);
      if (!nxdomain_) {
        for (const SrvRecord& r : records_) {
          // A compression pointer to offset 12, where the question name begins right after the
          // header.
          Put16(reply, 0xc00c);  // the question's name
          Put16(reply, 33);      // SRV
          Put16(reply, 1);       // IN
          // The high half of the 32-bit TTL; with the low half, the TTL is 60 seconds.
          Put16(reply, 0);
          Put16(reply, 60);  // TTL
          std::string target = Labels(r.Target);
          // The rdata length: 6 bytes of priority, weight and port plus the encoded target.
          Put16(reply, static_cast<std::uint16_t>(6 + target.size()));
          Put16(reply, r.Priority);
          Put16(reply, r.Weight);
          Put16(reply, r.Port);
          reply += target;
        }
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
    }
  }

  std::vector<SrvRecord> records_;
  bool nxdomain_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test thread writes it while Serve reads it.
  std::atomic<bool> stop_{false};
  // Guards last_question_, which Serve writes and the test thread reads.
  mutable std::mutex mu_;
  std::string last_question_;
  std::thread thread_;
};

TEST(SystemSrvResolverTest, ParsesAndOrdersByPriority) {
  // The reply lists priorities 20, 10, 30, and each priority is distinct, so the sorted result is
  // fixed: first, late, last.
  FakeDnsServer dns({{"late.example", 12001, 20, 5},
                     {"first.example", 11210, 10, 0},
                     {"last.example", 12002, 30, 1}});
  auto resolver = NewSrvResolverUsing("127.0.0.1", dns.port());
  ASSERT_NE(resolver, nullptr);
  auto records = resolver->LookupSrv("norvelle", "tcp", "cluster.example");
  ASSERT_TRUE(records.ok()) << records.error().Message();
  EXPECT_EQ(dns.last_question(), "_norvelle._tcp.cluster.example");
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].Target, "first.example");
  EXPECT_EQ((*records)[0].Port, 11210);
  EXPECT_EQ((*records)[1].Target, "late.example");
  EXPECT_EQ((*records)[1].Port, 12001);
  EXPECT_EQ((*records)[1].Weight, 5);
  EXPECT_EQ((*records)[2].Target, "last.example");

  // The fake server answers any question with the same records, so the TLS scheme takes the SRV
  // ports as given (11210, not 11207) and gets no HTTP hosts.
  auto resolved = Resolve(*Parse("norvelles://cluster.example"), *resolver);
  ASSERT_TRUE(resolved.ok());
  ASSERT_EQ(resolved->MemdHosts.size(), 3u);
  EXPECT_EQ(resolved->MemdHosts[0], (Address{"first.example", 11210}));
  EXPECT_TRUE(resolved->HttpHosts.empty());
}

TEST(SystemSrvResolverTest, SamePriorityKeepsEveryRecord) {
  // All three records share priority 5, so the order is random. Sorting the targets checks that
  // the shuffle drops and duplicates nothing, the zero-weight record included.
  FakeDnsServer dns({{"a", 1, 5, 10}, {"b", 2, 5, 0}, {"c", 3, 5, 90}});
  auto resolver = NewSrvResolverUsing("127.0.0.1", dns.port());
  auto records = resolver->LookupSrv("norvelle", "tcp", "x.example");
  ASSERT_TRUE(records.ok());
  std::vector<std::string> targets;
  for (const auto& r : *records) targets.push_back(r.Target);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SystemSrvResolverTest, NoSuchNameFallsBackToTheHost) {
  // NXDOMAIN makes the query fail, so LookupSrv errs and Resolve falls back to the host with both
  // default ports.
  FakeDnsServer dns({}, /*nxdomain=*/true);
  auto resolver = NewSrvResolverUsing("127.0.0.1", dns.port());
  EXPECT_FALSE(resolver->LookupSrv("norvelle", "tcp", "missing.example").ok());
  auto resolved = Resolve(*Parse("norvelle://missing.example"), *resolver);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->MemdHosts, (std::vector<Address>{{"missing.example", 11210}}));
  EXPECT_EQ(resolved->HttpHosts, (std::vector<Address>{{"missing.example", 8091}}));
}

TEST(SystemSrvResolverTest, EmptyAnswerFallsBackToTheHost) {
  // A no-error reply with zero answers.
  FakeDnsServer dns({});
  auto resolver = NewSrvResolverUsing("127.0.0.1", dns.port());
  auto records = resolver->LookupSrv("norvelle", "tcp", "empty.example");
  // glibc reports a name without SRV data as a failed query.
  EXPECT_TRUE(!records.ok() || records->empty());
  auto resolved = Resolve(*Parse("norvelle://empty.example"), *resolver);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->MemdHosts, (std::vector<Address>{{"empty.example", 11210}}));
}

TEST(SystemSrvResolverTest, RefusesABadServerAddress) {
  // Text that is not IPv4 is refused before any resolver is built.
  EXPECT_EQ(NewSrvResolverUsing("not an ip", 53), nullptr);
}

}  // namespace
}  // namespace nvconnstr
