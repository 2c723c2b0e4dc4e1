// What an import costs end to end: a JSON-lines file loaded through the whole job
// (reader, loader threads, key generator, filter, write pool, KV agents) into the
// cluster emulator, next to the same documents stored straight into the write pool
// from the same number of threads, in the same run against the same emulator.
//
//   import_bench [--docs N] [--value-size B] [--threads T]
//
// Prints both rates, their ratio and the process's peak memory. Never fails a build.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/import_inputs.h"
#include "backup/import_jobs.h"
#include "backup/norvelle/write_pool.h"
#include "backup/plan/data_callbacks.h"
#include "backup/utils/vbucket.h"
#include "nvlog/nvlog.h"
#include "testing/cluster/test_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

// docs is the number of lines to load, value_size the bytes per line, and threads the thread count
// used by both the job and the direct pool run.
struct Options {
  long docs = 200000;
  long value_size = 300;
  int threads = 4;
};

// Flags come in pairs as in the usage line, and a value that atol or atoi cannot read becomes 0.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--docs") o.docs = std::atol(v);
    if (flag == "--value-size") o.value_size = std::atol(v);
    if (flag == "--threads") o.threads = std::atoi(v);
  }
  return o;
}

// Builds one JSON line of exactly `size` bytes when it fits. For i=5 and size 20, the prefix
// {"id":5,"pad":" is 15 bytes, 2 x's are added, and the closing quote, brace and newline bring it
// to 20. A size too small for the prefix gets no padding.
std::string Line(long i, long size) {
  std::string line = "{\"id\":" + std::to_string(i) + ",\"pad\":\"";
  if (static_cast<long>(line.size()) + 3 < size) line.append(size - line.size() - 3, 'x');
  return line + "\"}\n";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  nvlog::SetLevel(nvlog::kWarn);
  testcluster::TestClusterOptions options;
  options.tls = false;
  options.spec.nodes.clear();
  for (int i = 0; i < 2; ++i) {
    testcluster::NodeSpec node;
    node.host = "127.0.0." + std::to_string(i + 1);
    options.spec.nodes.push_back(node);
  }
  // Each path writes into its own bucket, so the pool run does not overwrite the job's documents.
  for (const char* name : {"job", "pool"}) {
    testcluster::BucketSpec bucket;
    bucket.name = name;
    options.spec.buckets.push_back(bucket);
  }
  options.spec.users.push_back({"admin", "password", {}});
  options.spec.log_data_requests = false;
  std::string error;
  auto cluster = testcluster::TestCluster::Start(std::move(options), &error);
  if (!cluster) {
    std::fprintf(stderr, "emulator: %s\n", error.c_str());
    return 1;
  }

  const auto path = std::filesystem::temp_directory_path() /
                    ("import_bench_" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(path, std::ios::binary);
    for (long i = 0; i < o.docs; ++i) out << Line(i, o.value_size);
  }

  backup::value::BackupConfig config;
  config.DisableClusterConfig = true;
  config.DisableGSIIndexes = true;
  config.AllowBucketCreation = true;
  auto dataset = backup::OpenJsonImportDataset("lines", "file://" + path.string());
  if (!dataset.ok()) {
    std::fprintf(stderr, "dataset: %s\n", dataset.error().Message().c_str());
    return 1;
  }
  // The key template "k::%id%" over each line's id yields the same keys, k::0 upward, that the
  // direct pool run stores below.
  auto job = backup::JsonToNorvelleTransferable(cluster->RestUrl(0), "admin", "password", "job",
                                                std::move(*dataset), "lines", "k::%id%", "", 0, 0,
                                                o.threads, false, nullptr, config);
  if (!job.ok()) {
    std::fprintf(stderr, "job: %s\n", job.error().Message().c_str());
    return 1;
  }
  // Only Execute is timed; opening the dataset and building the job happen before the clock
  // starts.
  auto start = Clock::now();
  auto err = (*job)->Execute();
  const double job_s = Seconds(Clock::now() - start);
  // The input file is removed whether or not the import succeeded.
  std::filesystem::remove(path);
  if (err) {
    std::fprintf(stderr, "import: %s\n", err.Message().c_str());
    return 1;
  }

  auto pool =
      backup::norvelle::CreateCallbacks(cluster->KvUrl(0), "admin", "password", "pool", nullptr,
                                        backup::norvelle::WorkerOpMode::kSetDel, o.threads);
  if (!pool.ok()) {
    std::fprintf(stderr, "pool: %s\n", pool.error().Message().c_str());
    return 1;
  }
  start = Clock::now();
  std::vector<std::thread> callers;
  // Thread t stores every threads-th document starting at t; with 4 threads, thread 1 stores 1, 5,
  // 9 and so on. Together the threads cover each index once.
  for (int t = 0; t < o.threads; ++t) {
    callers.emplace_back([&, t] {
      for (long i = t; i < o.docs; i += o.threads) {
        std::string key = "k::" + std::to_string(i);
        // The partition is worked out from the key before the document is handed to the pool.
        auto vb = static_cast<uint16_t>(backup::utils::GetVBucketId(key));
        (void)backup::plan::HandOnDocument(**pool, vb, std::move(key), Line(i, o.value_size), {});
      }
    });
  }
  for (auto& c : callers) c.join();
  // Close falls inside the timed span, so stores still queued in the pool count toward its time.
  err = (*pool)->Close();
  const double pool_s = Seconds(Clock::now() - start);
  if (err) {
    std::fprintf(stderr, "pool: %s\n", err.Message().c_str());
    return 1;
  }

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // Both rates divide the same document count, so their ratio compares elapsed time alone.
  const double job_rate = o.docs / job_s;
  const double pool_rate = o.docs / pool_s;
  std::printf(
      "%s",
      fmt::format("docs {} of {} bytes, {} threads\n", o.docs, o.value_size, o.threads).c_str());
  // MB/s multiplies by value_size, the per-line byte target, and reports decimal megabytes.
  std::printf("%s", fmt::format("import job:  {:.0f} docs/s ({:.1f} MB/s)\n", job_rate,
                                job_rate * o.value_size / 1e6)
                        .c_str());
  std::printf("%s", fmt::format("write pool:  {:.0f} docs/s\n", pool_rate).c_str());
  std::printf("%s", fmt::format("job / pool:  {:.2f}\n", job_rate / pool_rate).c_str());
  std::printf(
      "%s",
      fmt::format("peak memory: {} MiB (emulator included)\n", usage.ru_maxrss / 1024).c_str());
  return 0;
}
