// What the agent costs on top of its pipelines: stores through Agent::Set against the cluster
// emulator, next to the same stores pushed straight into one pipeline of a bootstrapped
// connection (no routing table, no routing hook), in the same run against the same emulator.
//
//   agent_bench [--ops N] [--value-size B] [--window W]
//
// Prints both rates, their ratio and the process's peak memory. Never fails a build.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "nvkitcore/agent.h"
#include "nvkitcore/agent_auth.h"
#include "nvkitcore/memd_client_mux.h"
#include "nvkitcore/vbucket_map.h"
#include "testing/cluster/test_cluster.h"

namespace {

using backup::utils::Error;
using Clock = std::chrono::steady_clock;
using namespace nvkitcore;

// ops is the number of stores per measured run, value_size the bytes in each value, and window the
// most stores in flight at once.
struct Options {
  long ops = 300000;
  std::size_t value_size = 300;
  long window = 4950;
};

Options Parse(int argc, char** argv) {
  Options o;
  // Flags are read in flag-value pairs, so "--ops 1000 --window 10" sets two fields. An unknown
  // flag is skipped along with its value, a flag with nothing after it is ignored, and a value
  // atol cannot read becomes 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--ops") o.ops = std::atol(v);
    if (flag == "--value-size") o.value_size = static_cast<std::size_t>(std::atol(v));
    if (flag == "--window") o.window = std::atol(v);
  }
  return o;
}

// A counting window: Acquire blocks while `limit` requests are outstanding.
class Window {
 public:
  // free_ starts at limit and counts the open slots. Every Acquire must be matched by exactly one
  // Release, from the completion callback or from the failed-send path.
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
  // Returns once free_ is back at `limit`, that is, once every acquired slot has been released.
  // The caller must pass the limit the Window was built with.
  void WaitAll(long limit) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ == limit; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long free_;
};

// main creates the bucket with this many partitions, and RunPipeline takes each key's partition
// modulo the same number, so the two must stay equal.
constexpr int kPartitions = 1024;

double RunPipeline(const std::string& address, const Options& o, long& failures) {
  AuthFunc auth =
      MakeDefaultAuthHandler(std::make_shared<PasswordAuthProvider>("bench", "secret"), "b", false);
  // A single-address mux dialled with the bench user's credentials. The run uses only pipeline 0,
  // with no routing by the agent.
  MemdClientMux mux(
      {address}, 1, 0,
      [auth](const std::string& addr) -> backup::utils::Result<std::shared_ptr<MemdClient>> {
        MemdDialSettings s;
        s.init = auth;
        return DialMemdClient(addr, s);
      });
  mux.Start();
  const auto& pipeline = mux.GetPipeline(0);
  Window window(o.window);
  std::atomic<long> failed{0};
  const std::string value(o.value_size, 'v');
  // Every request shares the same fixed extras, so only the key, partition and value change from
  // packet to packet.
  const std::string extras("\x02\x00\x00\x06\x00\x00\x00\x00", 8);
  // Counts a failed answer and frees its slot. It may run on a thread other than the sending loop,
  // which is why `failed` is atomic.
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
    p.key = fmt::format("raw-{:08d}", i);
    // With no routing table, the partition is computed here from the key's checksum; for example,
    // a checksum of 2050 goes to partition 2 of 1024.
    p.vbucket = static_cast<std::uint16_t>(NvCrc(p.key) % kPartitions);
    p.extras = extras;
    p.value = value;
    auto request = std::make_shared<MemdQRequest>(std::move(p), done);
    window.Acquire();
    // A refused send never reaches the callback, so its slot is released here.
    if (Error err = pipeline->SendRequest(request)) {
      failed.fetch_add(1);
      window.Release();
    }
  }
  // The clock stops only after every store has been answered, so the rate covers draining the
  // window and not just the sends.
  window.WaitAll(o.window);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mux.Close();
  failures = failed.load();
  return static_cast<double>(o.ops) / seconds;
}

double RunAgent(const AgentConfig& config, const Options& o, long& failures) {
  auto agent = CreateAgent(config);
  if (!agent.ok()) {
    std::printf("agent bootstrap failed: %s\n", agent.error().Message().c_str());
    // A failed bootstrap counts every op as failed and reports a rate of 0, which the max in main
    // passes over if the other round ran.
    failures = o.ops;
    return 0;
  }
  Window window(o.window);
  std::atomic<long> failed{0};
  const std::string value(o.value_size, 'v');
  StoreCallback done = [&](Cas, const MutationToken&, const Error& err) {
    if (err) failed.fetch_add(1, std::memory_order_relaxed);
    window.Release();
  };
  const auto start = Clock::now();
  for (long i = 0; i < o.ops; ++i) {
    window.Acquire();
    // The "agent-" prefix keeps these keys apart from the pipeline run's "raw-" keys, so the two
    // paths never write the same document.
    auto op = (*agent)->Set(fmt::format("agent-{:08d}", i), value, 0x02000006, 0, done);
    if (!op.ok()) {
      failed.fetch_add(1);
      window.Release();
    }
  }
  window.WaitAll(o.window);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (*agent)->Close();
  failures = failed.load();
  return static_cast<double>(o.ops) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  testcluster::TestClusterOptions options;
  options.tls = false;
  options.spec.log_data_requests = false;
  options.spec.scram_iterations = 64;
  options.spec.buckets.push_back({});
  options.spec.buckets.back().name = "b";
  options.spec.buckets.back().num_partitions = kPartitions;
  options.spec.users.push_back({"bench", "secret", {}});
  std::string error;
  auto cluster = testcluster::TestCluster::Start(std::move(options), &error);
  if (!cluster) {
    std::printf("the cluster emulator did not start (%s); nothing measured\n", error.c_str());
    return 0;
  }
  const auto node = cluster->Node(0);
  const std::string kv = node.host + ":" + std::to_string(node.kv_port);

  AgentConfig config;
  config.MemdAddrs = {kv};
  config.HttpAddrs = {node.host + ":" + std::to_string(node.rest_port)};
  config.BucketName = "b";
  config.Username = "bench";
  config.Password = "secret";
  config.UseKvErrorMaps = true;
  // The default window of 4950 stays just below this queue size.
  config.MaxQueueSize = 5000;
  // Alternating rounds, best of each: the emulator's store grows as it goes, which would
  // otherwise favour whichever runs first.
  long raw_failed = 0, agent_failed = 0;
  double raw = 0, agent = 0;
  // Each round runs the raw pipeline and then the agent. Failures are summed over both rounds,
  // while each rate keeps its higher round; f is overwritten by every call.
  for (int round = 0; round < 2; ++round) {
    long f = 0;
    raw = std::max(raw, RunPipeline(kv, o, f));
    raw_failed += f;
    agent = std::max(agent, RunAgent(config, o, f));
    agent_failed += f;
  }

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld sets of %zu bytes, window %ld, one emulated node, best of two rounds\n", o.ops,
              o.value_size, o.window);
  std::printf("  one pipeline, no agent: %.0f ops/s (%ld failed)\n", raw, raw_failed);
  std::printf("  through Agent::Set:     %.0f ops/s (%ld failed)\n", agent, agent_failed);
  // raw is 0 only when neither round measured anything, for example with --ops 0.
  if (raw > 0) std::printf("  ratio agent/pipeline: %.2f\n", agent / raw);
  // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB. The emulator runs inside this
  // process, so its memory is part of the figure.
  std::printf("  peak memory (emulator included): %ld MiB\n", usage.ru_maxrss / 1024);
  return 0;
}
