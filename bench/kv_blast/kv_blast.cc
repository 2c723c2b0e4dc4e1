// The emulator's ceiling: a raw pipelined set writer (prebuilt packets, no
// response parsing) against the cluster emulator's KV service and, in the same
// run, against Debian's memcached; then one change-stream reader draining
// preloaded documents from the emulator.
//
//   kv_blast_bench [--ops N] [--conns C] [--value-size B] [--keys K] [--window W]
//            [--dcp-docs D] [--memcached PATH]
//
// Sets: C connections, N sets in total, values of B bytes over K distinct keys,
// at most W requests unanswered per connection. Answers are counted as bytes
// (every set answer is a bare 24-byte header). Never fails a build: a missing
// memcached is reported and skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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
  int keys = 100000;
  long window = 4950;
  long dcp_docs = 2000000;
  std::string memcached = "/usr/bin/memcached";
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    const char* v = argv[i + 1];
    if (f == "--ops") o.ops = std::atol(v);
    if (f == "--conns") o.conns = std::atoi(v);
    if (f == "--value-size") o.value_size = static_cast<size_t>(std::atol(v));
    if (f == "--keys") o.keys = std::atoi(v);
    if (f == "--window") o.window = std::atol(v);
    if (f == "--dcp-docs") o.dcp_docs = std::atol(v);
    if (f == "--memcached") o.memcached = v;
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

int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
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

// Reads one whole answer (header and body) during the login.
bool ReadAnswer(int fd, uint16_t* status) {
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
  return true;
}

bool Login(int fd, const std::string& bucket = "b") {
  std::string auth("\0admin\0secret", 13);
  std::string hello;
  Be(hello, 0x08, 2);
  uint16_t st = 0;
  for (const auto& p : {Packet(0x1f, "kv_blast", {}, hello), Packet(0x21, "PLAIN", {}, auth),
                        Packet(0x89, bucket, {}, {})}) {
    if (!WriteAll(fd, p.data(), p.size()) || !ReadAnswer(fd, &st) || st != 0) return false;
  }
  return true;
}

// Prebuilt set packets for the key set, routed with the cluster's key hash.
std::string BuildSets(const Options& o, uint16_t partitions, std::vector<size_t>* sizes) {
  std::string extras;
  Be(extras, 0x02000006, 4);
  Be(extras, 0, 4);
  std::string value(o.value_size, 'x');
  value.front() = '{';
  value.back() = '}';
  std::string all;
  for (int k = 0; k < o.keys; ++k) {
    std::string key = "blast-" + std::to_string(k);
    std::string p =
        Packet(0x01, key, extras, value, static_cast<uint16_t>(KeyHash(key) % partitions));
    sizes->push_back(p.size());
    all += p;
  }
  return all;
}

// C connections each writing its share of sets; returns sets per second (0 on failure).
double Blast(const Options& o, uint16_t port, bool login, const std::string& sets,
             const std::vector<size_t>& sizes) {
  const long per_conn = o.ops / o.conns;
  std::vector<int> fds;
  for (int c = 0; c < o.conns; ++c) {
    int fd = Dial(port);
    if (fd < 0 || (login && !Login(fd))) return 0;
    fds.push_back(fd);
  }
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.conns; ++c) {
    threads.emplace_back([&, fd = fds[c]] {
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
      long sent = 0;
      size_t key = 0, offset = 0;
      while (sent < per_conn && !failed) {
        long room = o.window - (sent - answered.load(std::memory_order_acquire));
        if (room <= 0) {
          std::this_thread::yield();
          continue;
        }
        long batch = std::min<long>({room, per_conn - sent, 512});
        // Contiguous prebuilt packets from the ring of keys.
        size_t begin = offset, len = 0;
        for (long i = 0; i < batch; ++i) {
          len += sizes[key];
          offset += sizes[key];
          if (++key == sizes.size()) {
            if (!WriteAll(fd, sets.data() + begin, len)) failed = true;
            key = 0;
            offset = begin = len = 0;
          }
        }
        if (len > 0 && !WriteAll(fd, sets.data() + begin, len)) failed = true;
        sent += batch;
      }
      reader.join();
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) close(fd);
  return failed ? 0 : static_cast<double>(per_conn * o.conns) / secs;
}

// Streams every partition on one connection and counts mutations.
double DcpDrain(const Options& o, std::shared_ptr<Cluster> cluster, uint16_t port) {
  auto bucket = cluster->FindBucket("d");
  std::vector<Document> docs;
  docs.reserve(static_cast<size_t>(o.dcp_docs));
  std::string value(o.value_size, 'y');
  for (long i = 0; i < o.dcp_docs; ++i) {
    docs.push_back({"dcp-" + std::to_string(i), value, 0x02000006, 0, 1});
  }
  bucket->Preload(docs);
  docs.clear();
  int fd = Dial(port);
  if (fd < 0 || !Login(fd, "d")) return 0;
  std::string open;
  Be(open, 0, 4);
  Be(open, 1, 4);
  uint16_t st = 0;
  auto p = Packet(0x50, "kv_blast", open, {});
  if (!WriteAll(fd, p.data(), p.size()) || !ReadAnswer(fd, &st) || st != 0) return 0;
  const int parts = bucket->NumPartitions();
  auto start = Clock::now();
  std::string reqs;
  for (int vb = 0; vb < parts; ++vb) {
    std::string e;
    Be(e, 0, 8);
    Be(e, 0, 8);
    Be(e, bucket->HighSeqno(static_cast<uint16_t>(vb)), 8);
    Be(e, 0, 8);
    Be(e, 0, 8);
    Be(e, 0, 8);
    reqs += Packet(0x53, {}, e, {}, static_cast<uint16_t>(vb), static_cast<uint32_t>(vb + 1));
  }
  WriteAll(fd, reqs.data(), reqs.size());
  std::vector<char> buf(4 << 20);
  size_t have = 0;
  long mutations = 0;
  int ended = 0;
  while (ended < parts) {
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
      pos += 24 + body;
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  if (mutations != o.dcp_docs) {
    std::printf("change stream: %ld of %ld mutations received\n", mutations, o.dcp_docs);
    return 0;
  }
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

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = Parse(argc, argv);
  ClusterSpec spec;
  spec.nodes[0].host = "127.0.0.1";
  BucketSpec b;
  b.name = "b";
  spec.buckets.push_back(b);
  b.name = "d";  // the change stream's own bucket
  spec.buckets.push_back(b);
  spec.users.push_back({"admin", "secret", {}});
  spec.log_data_requests = false;
  auto cluster = Cluster::Create(spec);
  KvServer server(cluster, 0);
  std::string why;
  if (!server.Start(0, &why)) {
    std::printf("emulator: %s\n", why.c_str());
    return 1;
  }
  cluster->SetNodePort(0, PortKind::kKv, server.Port());
  std::vector<size_t> sizes;
  std::string sets = BuildSets(o, 1024, &sizes);
  std::printf("kv_blast: %ld sets over %d connections, %zu-byte values, %d keys, window %ld\n",
              o.ops, o.conns, o.value_size, o.keys, o.window);

  double emu = Blast(o, server.Port(), true, sets, sizes);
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
      int fd = Dial(port);
      if (fd >= 0) {
        close(fd);
        break;
      }
      usleep(20000);
    }
    mc = Blast(o, port, false, sets, sizes);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::printf("memcached: %12.0f sets/s\n", mc);
    if (mc > 0) std::printf("emulator / memcached: %.2f\n", emu / mc);
  } else {
    std::printf("memcached: not found at %s, skipped\n", o.memcached.c_str());
  }

  if (o.dcp_docs > 0) {
    double dcp = DcpDrain(o, cluster, server.Port());
    std::printf("change stream: %ld documents, %12.0f mutations/s to one reader\n", o.dcp_docs,
                dcp);
  }
  server.Stop();
  return 0;
}
