// export_bench: how fast the real nvexport program writes a bucket from the emulator.
//
//   build/bench/export_bench [--docs N] [--value-size B] [--partitions P] [--threads T,...]
//
// Preloads N JSON documents of about B bytes into one bucket of one emulated node, then
// runs nvexport (lines and list formats, each thread count) and prints documents per
// second, output bytes per second, the program's own peak resident memory and its CPU
// seconds (user + system) per million documents. Never fails a build; prints what it
// measured.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/measured_run.h"
#include "testing/cluster/test_cluster.h"

namespace {

namespace fs = std::filesystem;
using testcluster::BucketSpec;
using testcluster::Document;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int docs = 200000, value_size = 200, partitions = 1024;
  std::vector<int> threads = {1, 4};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--docs") docs = std::atoi(value.c_str());
    if (flag == "--value-size") value_size = std::atoi(value.c_str());
    if (flag == "--partitions") partitions = std::atoi(value.c_str());
    if (flag == "--threads") threads = ParseList(value);
  }

  TestClusterOptions options;
  options.tls = false;
  options.spec.nodes = {NodeSpec{}};
  BucketSpec bucket;
  bucket.name = "bench";
  bucket.num_partitions = partitions;
  options.spec.buckets.push_back(bucket);
  options.spec.users.push_back({"admin", "password", {}});
  options.spec.scram_iterations = 64;
  options.spec.log_data_requests = false;
  std::string error;
  auto cluster = TestCluster::Start(std::move(options), &error);
  if (!cluster) {
    std::fprintf(stderr, "cluster: %s\n", error.c_str());
    return 1;
  }
  std::vector<Document> batch;
  const std::string filler(static_cast<size_t>(std::max(0, value_size - 40)), 'x');
  for (int i = 0; i < docs; ++i) {
    batch.push_back({"doc-" + std::to_string(i),
                     "{\"n\": " + std::to_string(i) + ", \"pad\": \"" + filler + "\"}", 0, 0, 1});
  }
  cluster->cluster()->FindBucket("bench")->Preload(batch);

  const std::string dir = fs::temp_directory_path() / ("export_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf("%d documents of ~%d bytes in %d partitions\n", docs, value_size, partitions);
  std::printf("%-6s %-8s %10s %12s %12s %10s %12s\n", "format", "threads", "seconds", "docs/s",
              "MiB/s out", "peak MiB", "CPU-s/1M");
  for (const char* format : {"lines", "list"}) {
    for (int t : threads) {
      const std::string out = dir + "/out.json";
      bench::MeasuredRun r = bench::RunMeasured({NVEXPORT_BIN, "json", "-c", cluster->RestUrl(0),
                                                 "-u", "admin", "-p", "password", "-b", "bench",
                                                 "-f", format, "-o", out, "-t", std::to_string(t)});
      const double bytes = fs::exists(out) ? static_cast<double>(fs::file_size(out)) : 0;
      if (r.status != 0) {
        std::printf("%-6s %-8d failed with status %d\n", format, t, r.status);
        continue;
      }
      std::printf("%-6s %-8d %10.2f %12.0f %12.1f %10.1f %12.2f\n", format, t, r.wall_s,
                  docs / r.wall_s, bytes / r.wall_s / (1 << 20), r.peak_kib / 1024.0,
                  (r.user_s + r.sys_s) * 1e6 / docs);
    }
  }
  fs::remove_all(dir);
  return 0;
}
