// Throughput of one pipelined KV connection against memcached, next to memcached's own
// load tool measured in the same run against the same server.
//
//   kvclient_bench [--ops N] [--value-size B] [--window W] [--server-threads T]
//
// Starts memcached (binary protocol, loopback, T threads) itself, then
//  1. pushes N set requests of B-byte values through one pipeline (one connection client),
//     keeping at most W requests between dispatch and completion;
//  2. runs memaslap/memcslap (-B -T 4 -c 64, set only, B-byte values, N operations);
// and prints both rates and their ratio. Never fails a build: a missing tool is reported.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "nvkitcore/fake_kv_peer_for_test.h"
#include "nvkitcore/memd_client_mux.h"

namespace {

using backup::utils::Error;
using Clock = std::chrono::steady_clock;
using namespace nvkitcore;

struct Options {
  long ops = 1000000;
  std::size_t value_size = 300;
  long window = 4950;
  int server_threads = 4;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--ops") o.ops = std::atol(v);
    if (flag == "--value-size") o.value_size = static_cast<std::size_t>(std::atol(v));
    if (flag == "--window") o.window = std::atol(v);
    if (flag == "--server-threads") o.server_threads = std::atoi(v);
  }
  return o;
}

// A counting window: Acquire blocks while `limit` requests are outstanding.
class Window {
 public:
  explicit Window(long limit) : free_(limit) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  void WaitAll(long limit) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ == limit; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long free_;
};

double RunOurs(const std::string& address, const Options& o, long& failures) {
  MemdClientMux mux(
      {address}, 1, 0,
      [](const std::string& addr) -> backup::utils::Result<std::shared_ptr<MemdClient>> {
        auto conn = DialMemdConn(addr, nullptr, Clock::now() + std::chrono::seconds(5));
        if (!conn.ok()) return conn.error();
        return MemdClient::New(nullptr, *conn);
      });
  mux.Start();
  const auto& pipeline = mux.GetPipeline(0);
  Window window(o.window);
  std::atomic<long> failed{0};
  const std::string value(o.value_size, 'v');
  const std::string extras("\x02\x00\x00\x06\x00\x00\x00\x00", 8);
  MemdCallback done = [&](const std::shared_ptr<MemdQResponse>&,
                          const std::shared_ptr<MemdQRequest>&, const Error& err) {
    if (err) failed.fetch_add(1, std::memory_order_relaxed);
    window.Release();
  };
  const auto start = Clock::now();
  for (long i = 0; i < o.ops; ++i) {
    MemdPacket p;
    p.magic = kReqMagic;
    p.opcode = cmd::kSet;
    p.key = fmt::format("bench-{:08d}", i);
    p.extras = extras;
    p.value = value;
    auto request = std::make_shared<MemdQRequest>(std::move(p), done);
    window.Acquire();
    if (Error err = pipeline->SendRequest(request)) {
      failed.fetch_add(1);
      window.Release();
    }
  }
  window.WaitAll(o.window);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mux.Close();
  failures = failed.load();
  return static_cast<double>(o.ops) / seconds;
}

std::string FindLoadTool() {
  for (const char* path : {"/usr/bin/memaslap", "/usr/bin/memcaslap", "/usr/bin/memcslap"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Runs memcached's load tool; returns its TPS or a negative number.
double RunLoadTool(const std::string& tool, const std::string& address, const Options& o,
                   std::string& command) {
  char cfg_path[] = "/tmp/kvclient_bench_XXXXXX";
  const int fd = ::mkstemp(cfg_path);
  if (fd < 0) return -1;
  ::close(fd);
  {
    std::ofstream cfg(cfg_path);
    // key sizes, value sizes and the command mix: sets only.
    cfg << "key\n16 16 1\nvalue\n" << o.value_size << " " << o.value_size << " 1\ncmd\n0 1\n1 0\n";
  }
  command = fmt::format("{} -s {} -B -T 4 -c 64 -x {} -X {} -F {} 2>&1", tool, address, o.ops,
                        o.value_size, cfg_path);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ::pclose(pipe);
  ::unlink(cfg_path);
  // The summary line: "Run time: 3.2s Ops: 1000000 TPS: 312345 Net_rate: ..."
  std::smatch m;
  static const std::regex tps(R"(Run time:.*TPS:\s*([0-9]+))");
  if (std::regex_search(output, m, tps)) return std::stod(m[1]);
  std::fprintf(stderr, "load tool output:\n%s\n", output.c_str());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  MemcachedServer server(o.server_threads);
  if (!server.Ok()) {
    std::printf("memcached could not be started; nothing measured\n");
    return 0;
  }
  long failures = 0;
  const double ours = RunOurs(server.Address(), o, failures);
  std::printf(
      "one pipelined connection: %ld sets of %zu bytes, window %ld: %.0f ops/s (%ld failed)\n",
      o.ops, o.value_size, o.window, ours, failures);
  const std::string tool = FindLoadTool();
  if (tool.empty()) {
    std::printf("no memcached load tool (memaslap/memcaslap/memcslap) found\n");
    return 0;
  }
  std::string command;
  const double theirs = RunLoadTool(tool, server.Address(), o, command);
  if (theirs <= 0) {
    std::printf("load tool gave no figure: %s\n", command.c_str());
    return 0;
  }
  std::printf("load tool: %s\n  %.0f ops/s\n", command.c_str(), theirs);
  std::printf("ratio ours/load tool: %.2f (target >= 1.5)\n", ours / theirs);
  return 0;
}
