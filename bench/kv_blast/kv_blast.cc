// The emulator's ceiling: a raw pipelined set writer (no response parsing) against the
// cluster emulator's KV service and, in the same run, against Debian's memcached; then one
// change-stream reader draining preloaded documents from the emulator.
//
//   kv_blast_bench [--ops N] [--conns C] [--value-size B] [--keys K] [--window W]
//                  [--dcp-docs D] [--memcached PATH] [--key-prefix P]
//                  [--kv HOST:PORT [--bucket B] [--user U] [--password P] [--drain B]]
//
// Sets: C connections, N sets in total, values of B bytes, at most W requests unanswered
// per connection. Every set writes a key not written before (what an import does), unless
// --keys K makes them cycle over K keys (overwrites). Answers are counted as bytes (every
// set answer is a bare 24-byte header).
//
// With --kv the emulator is another process (started apart, e.g. pinned to other CPUs):
// the sets go to bucket B there (skipped with --ops 0), --drain streams every partition of
// that bucket once, and memcached is not run. Without it the emulator runs in this
// process. Never fails a build: a missing memcached is reported and skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/cluster/kv_server.h"
#include "testing/cluster/model.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace testcluster;

struct Options {
  long ops = 4000000;
  int conns = 4;
  size_t value_size = 100;
  long keys = 0;  // 0: every set a new key
  long window = 4950;
  long dcp_docs = 2000000;
  std::string memcached = "/usr/bin/memcached";
  std::string key_prefix = "blast-";
  std::string kv;  // external emulator, host:port
  std::string bucket = "b";
  std::string user = "admin";
  std::string password = "secret";
  std::string drain;  // bucket to drain on the external emulator
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    const char* v = argv[i + 1];
    if (f == "--ops") o.ops = std::atol(v);
    if (f == "--conns") o.conns = std::max(1, std::atoi(v));
    if (f == "--value-size") o.value_size = static_cast<size_t>(std::max(2L, std::atol(v)));
    if (f == "--keys") o.keys = std::max(0L, std::atol(v));
    if (f == "--window") o.window = std::atol(v);
    if (f == "--dcp-docs") o.dcp_docs = std::atol(v);
    if (f == "--memcached") o.memcached = v;
    if (f == "--key-prefix") o.key_prefix = v;
    if (f == "--kv") o.kv = v;
    if (f == "--bucket") o.bucket = v;
    if (f == "--user") o.user = v;
    if (f == "--password") o.password = v;
    if (f == "--drain") o.drain = v;
  }
  return o;
}

void Be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string Packet(uint8_t opcode, std::string_view key, std::string_view extras,
                   std::string_view value, uint16_t vb = 0, uint32_t opaque = 0) {
  std::string p;
  p.push_back(static_cast<char>(0x80));
  p.push_back(static_cast<char>(opcode));
  Be(p, key.size(), 2);
  p.push_back(static_cast<char>(extras.size()));
  p.push_back(0);
  Be(p, vb, 2);
  Be(p, extras.size() + key.size() + value.size(), 4);
  Be(p, opaque, 4);
  Be(p, 0, 8);
  p.append(extras);
  p.append(key);
  p.append(value);
  return p;
}

int Dial(const std::string& host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one whole answer (header and body) outside the timed part.
bool ReadAnswer(int fd, uint16_t* status, std::string* body_out = nullptr) {
  char h[24];
  size_t got = 0;
  while (got < 24) {
    ssize_t r = recv(fd, h + got, 24 - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  *status = static_cast<uint16_t>(static_cast<uint8_t>(h[6]) << 8 | static_cast<uint8_t>(h[7]));
  uint32_t body = 0;
  for (int i = 8; i < 12; ++i) body = body << 8 | static_cast<uint8_t>(h[i]);
  std::string b(body, '\0');
  got = 0;
  while (got < body) {
    ssize_t r = recv(fd, b.data() + got, body - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  if (body_out) *body_out = std::move(b);
  return true;
}

bool Login(int fd, const Options& o, const std::string& bucket) {
  std::string auth;
  auth.push_back('\0');
  auth += o.user;
  auth.push_back('\0');
  auth += o.password;
  std::string hello;
  Be(hello, 0x08, 2);
  uint16_t st = 0;
  for (const auto& p : {Packet(0x1f, "kv_blast", {}, hello), Packet(0x21, "PLAIN", {}, auth),
                        Packet(0x89, bucket, {}, {})}) {
    if (!WriteAll(fd, p.data(), p.size()) || !ReadAnswer(fd, &st) || st != 0) return false;
  }
  return true;
}

// The high sequence number of every partition of the selected bucket, in partition order.
bool HighSeqnos(int fd, std::vector<std::pair<uint16_t, uint64_t>>* out) {
  auto p = Packet(0x48, {}, {}, {});
  uint16_t st = 0;
  std::string body;
  if (!WriteAll(fd, p.data(), p.size()) || !ReadAnswer(fd, &st, &body) || st != 0) return false;
  for (size_t i = 0; i + 10 <= body.size(); i += 10) {
    const auto* b = reinterpret_cast<const uint8_t*>(body.data() + i);
    uint64_t seqno = 0;
    for (int k = 2; k < 10; ++k) seqno = seqno << 8 | b[k];
    out->emplace_back(static_cast<uint16_t>(b[0] << 8 | b[1]), seqno);
  }
  return !out->empty();
}

// Builds set packets into a reused buffer: the header, extras and value are laid out
// once per packet size and only the key and the partition change.
class SetWriter {
 public:
  SetWriter(const Options& o, uint16_t partitions)
      : o_(o), partitions_(partitions), value_(o.value_size, 'x') {
    value_.front() = '{';
    value_.back() = '}';
  }

  // Appends the set of key number `n`.
  void Append(std::string* out, long n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    key_.assign(o_.key_prefix);
    key_.append(digits, end);
    const auto vb = static_cast<uint16_t>(KeyHash(key_) % partitions_);
    const size_t body = 8 + key_.size() + value_.size();
    char h[32] = {static_cast<char>(0x80), 0x01};
    h[2] = static_cast<char>(key_.size() >> 8);
    h[3] = static_cast<char>(key_.size());
    h[4] = 8;
    h[6] = static_cast<char>(vb >> 8);
    h[7] = static_cast<char>(vb);
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(body >> (8 * (3 - i)));
    h[24] = 0x02;  // flags 0x02000006: JSON, as the tools store documents
    h[27] = 0x06;
    out->append(h, sizeof h);
    out->append(key_);
    out->append(value_);
  }

 private:
  const Options& o_;
  const uint16_t partitions_;
  std::string value_;
  std::string key_;
};

// C connections each writing its share of sets; returns sets per second (0 on failure).
// Connection c writes key numbers c*share .. (c+1)*share-1 (modulo --keys when given).
double Blast(const Options& o, const std::string& host, uint16_t port, bool login,
             uint16_t partitions) {
  const long per_conn = o.ops / o.conns;
  std::vector<int> fds;
  for (int c = 0; c < o.conns; ++c) {
    int fd = Dial(host, port);
    if (fd < 0 || (login && !Login(fd, o, o.bucket))) return 0;
    fds.push_back(fd);
  }
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.conns; ++c) {
    threads.emplace_back([&, c, fd = fds[c]] {
      std::atomic<long> answered{0};
      std::thread reader([&] {
        std::vector<char> buf(1 << 20);
        uint64_t bytes = 0;
        const uint64_t want = static_cast<uint64_t>(per_conn) * 24;
        while (bytes < want) {
          ssize_t r = recv(fd, buf.data(), buf.size(), 0);
          if (r <= 0) {
            failed = true;
            break;
          }
          bytes += static_cast<uint64_t>(r);
          answered.store(static_cast<long>(bytes / 24), std::memory_order_release);
        }
        answered.store(per_conn);
      });
      SetWriter writer(o, partitions);
      std::string batch;
      long sent = 0;
      while (sent < per_conn && !failed) {
        long room = o.window - (sent - answered.load(std::memory_order_acquire));
        if (room <= 0) {
          std::this_thread::yield();
          continue;
        }
        const long n = std::min<long>({room, per_conn - sent, 512});
        batch.clear();
        for (long i = 0; i < n; ++i) {
          long key = static_cast<long>(c) * per_conn + sent + i;
          if (o.keys > 0) key %= o.keys;
          writer.Append(&batch, key);
        }
        if (!WriteAll(fd, batch.data(), batch.size())) failed = true;
        sent += n;
      }
      reader.join();
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) close(fd);
  return failed ? 0 : static_cast<double>(per_conn * o.conns) / secs;
}

// Streams every partition of the bucket on one connection up to its high sequence number
// and counts mutations; returns mutations per second (0 on failure).
double Drain(const Options& o, const std::string& host, uint16_t port, const std::string& bucket,
             long* mutations_out) {
  int fd = Dial(host, port);
  std::vector<std::pair<uint16_t, uint64_t>> seqnos;
  if (fd < 0 || !Login(fd, o, bucket) || !HighSeqnos(fd, &seqnos)) return 0;
  std::string open;
  Be(open, 0, 4);
  Be(open, 1, 4);
  uint16_t st = 0;
  auto p = Packet(0x50, "kv_blast", open, {});
  if (!WriteAll(fd, p.data(), p.size()) || !ReadAnswer(fd, &st) || st != 0) return 0;
  auto start = Clock::now();
  std::string reqs;
  for (const auto& [vb, high] : seqnos) {
    std::string e;
    Be(e, 0, 8);
    Be(e, 0, 8);
    Be(e, high, 8);
    Be(e, 0, 8);
    Be(e, 0, 8);
    Be(e, 0, 8);
    reqs += Packet(0x53, {}, e, {}, vb, static_cast<uint32_t>(vb + 1));
  }
  WriteAll(fd, reqs.data(), reqs.size());
  std::vector<char> buf(4 << 20);
  size_t have = 0;
  long mutations = 0;
  size_t ended = 0;
  while (ended < seqnos.size()) {
    ssize_t r = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
    size_t pos = 0;
    while (have - pos >= 24) {
      const auto* h = reinterpret_cast<const uint8_t*>(buf.data() + pos);
      uint32_t body = uint32_t{h[8]} << 24 | uint32_t{h[9]} << 16 | uint32_t{h[10]} << 8 | h[11];
      if (have - pos < 24 + body) break;
      if (h[0] == 0x80 && h[1] == 0x57) ++mutations;
      if (h[0] == 0x80 && h[1] == 0x55) ++ended;
      // A stream request refused outright ends that partition too.
      if (h[0] == 0x81 && h[1] == 0x53 && (h[6] != 0 || h[7] != 0)) ++ended;
      pos += 24 + body;
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  *mutations_out = mutations;
  if (ended < seqnos.size()) return 0;
  return static_cast<double>(mutations) / secs;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void PrintHeader(const Options& o) {
  std::printf(
      "kv_blast: %ld sets over %d connections, %zu-byte values, %s, window %ld\n", o.ops, o.conns,
      o.value_size,
      o.keys > 0 ? (std::to_string(o.keys) + " keys cycled (overwrites)").c_str() : "every key new",
      o.window);
}

// Against an emulator running in another process.
int RunExternal(const Options& o) {
  const size_t colon = o.kv.rfind(':');
  if (colon == std::string::npos) {
    std::printf("--kv wants host:port\n");
    return 1;
  }
  const std::string host = o.kv.substr(0, colon);
  const auto port = static_cast<uint16_t>(std::atoi(o.kv.c_str() + colon + 1));
  if (o.ops > 0) {
    int fd = Dial(host, port);
    std::vector<std::pair<uint16_t, uint64_t>> seqnos;
    if (fd < 0 || !Login(fd, o, o.bucket) || !HighSeqnos(fd, &seqnos)) {
      std::printf("emulator: cannot open bucket %s at %s\n", o.bucket.c_str(), o.kv.c_str());
      return 1;
    }
    close(fd);
    PrintHeader(o);
    const double rate = Blast(o, host, port, true, static_cast<uint16_t>(seqnos.size()));
    std::printf("emulator:  %12.0f sets/s\n", rate);
    if (rate == 0) return 1;
  }
  if (!o.drain.empty()) {
    long mutations = 0;
    const double rate = Drain(o, host, port, o.drain, &mutations);
    std::printf("change stream: %ld documents, %12.0f mutations/s to one reader\n", mutations,
                rate);
    if (rate == 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = Parse(argc, argv);
  if (!o.kv.empty()) return RunExternal(o);

  ClusterSpec spec;
  spec.nodes[0].host = "127.0.0.1";
  BucketSpec b;
  b.name = "b";
  spec.buckets.push_back(b);
  b.name = "d";  // the change stream's own bucket
  spec.buckets.push_back(b);
  spec.users.push_back({o.user, o.password, {}});
  spec.log_data_requests = false;
  auto cluster = Cluster::Create(spec);
  KvServer server(cluster, 0);
  std::string why;
  if (!server.Start(0, &why)) {
    std::printf("emulator: %s\n", why.c_str());
    return 1;
  }
  cluster->SetNodePort(0, PortKind::kKv, server.Port());
  PrintHeader(o);

  double emu = Blast(o, "127.0.0.1", server.Port(), true, 1024);
  std::printf("emulator:  %12.0f sets/s\n", emu);

  double mc = 0;
  if (access(o.memcached.c_str(), X_OK) == 0) {
    uint16_t port = FreePort();
    pid_t pid = fork();
    if (pid == 0) {
      std::string p = std::to_string(port);
      execl(o.memcached.c_str(), "memcached", "-B", "binary", "-p", p.c_str(), "-l", "127.0.0.1",
            "-t", "4", "-U", "0", "-m", "1024", "-u", "root", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = Dial("127.0.0.1", port);
      if (fd >= 0) {
        close(fd);
        break;
      }
      usleep(20000);
    }
    mc = Blast(o, "127.0.0.1", port, false, 1024);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::printf("memcached: %12.0f sets/s\n", mc);
    if (mc > 0) std::printf("emulator / memcached: %.2f\n", emu / mc);
  } else {
    std::printf("memcached: not found at %s, skipped\n", o.memcached.c_str());
  }

  if (o.dcp_docs > 0) {
    auto bucket = cluster->FindBucket("d");
    std::vector<Document> docs;
    docs.reserve(static_cast<size_t>(o.dcp_docs));
    std::string value(o.value_size, 'y');
    for (long i = 0; i < o.dcp_docs; ++i) {
      docs.push_back({"dcp-" + std::to_string(i), value, 0x02000006, 0, 1});
    }
    bucket->Preload(docs);
    docs.clear();
    long mutations = 0;
    double dcp = Drain(o, "127.0.0.1", server.Port(), "d", &mutations);
    if (mutations != o.dcp_docs) {
      std::printf("change stream: %ld of %ld mutations received\n", mutations, o.dcp_docs);
      dcp = 0;
    }
    std::printf("change stream: %ld documents, %12.0f mutations/s to one reader\n", o.dcp_docs,
                dcp);
  }
  server.Stop();
  return 0;
}
