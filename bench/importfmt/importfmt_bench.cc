// Loads a generated JSON or CSV file through the JSON or CSV source into
// callbacks that discard every document, and reports documents per second and
// the process's peak resident memory.
//
//   importfmt_bench gen <lines|list|csv> <docs> <path>   writes the input
//   importfmt_bench gen wide <columns> <path>            a CSV file of one row that wide
//   importfmt_bench gen <flat|deep> <docs> <path>        a sample folder: its docs folder
//                                                        holds one file per document, all
//                                                        in it (flat) or in folders 5 deep,
//                                                        100 files to a folder (deep)
//   importfmt_bench run <lines|list|csv|sample> <threads> <path> loads it once
//
// A sample folder's load lists the folder and reads its files one by one: its peak
// memory less a small set's, over the number of files, is what a listed file costs.
//
// A wide row ("run csv 1" on a "wide" file) costs time linear in its width: compare
// the seconds of two widths (200000 columns take at most about 10 times as long as
// 20000).
//
// Run each load in its own process so that the peak belongs to that load. The
// CPU seconds of the reading thread (this program's main thread drives the
// reader) and of the whole load tell, whatever else the machine runs, how many
// loaders the reader could keep busy: loaders' CPU / reader's CPU.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backup/csvdata/csv_source.h"
#include "backup/jsondata/json_source.h"
#include "backup/plan/data_callbacks_wrapper.h"

namespace {

using namespace backup;

// Counts the documents and their bytes, and keeps nothing.
class DiscardingCallbacks : public plan::DataCallbacksWrapper {
 public:
  DiscardingCallbacks() : DataCallbacksWrapper(plan::DiscardCallbacks()) {}
  utils::Error Mutation(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint8_t,
                        uint16_t, std::string key, std::string value,
                        utils::ReadAheadBudget::Share) override {
    docs.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(key.size() + value.size(), std::memory_order_relaxed);
    return {};
  }

  std::atomic<uint64_t> docs{0};
  std::atomic<uint64_t> bytes{0};
};

// About 300 bytes of typical document.
std::string Document(uint64_t i) {
  char buf[512];
  int n = std::snprintf(
      buf, sizeof buf,
      "{\"id\":\"user::%08llu\",\"type\":\"user\",\"name\":\"Person Number %llu\","
      "\"email\":\"person%llu@example.com\",\"age\":%llu,\"score\":%llu.%02llu,"
      "\"active\":%s,\"tags\":[\"alpha\",\"beta\",\"gamma\"],"
      "\"address\":{\"street\":\"%llu Main Street\",\"city\":\"Springfield\",\"zip\":\"%05llu\"},"
      "\"notes\":\"lorem ipsum dolor sit amet, consectetur adipiscing elit\"}",
      static_cast<unsigned long long>(i), static_cast<unsigned long long>(i),
      static_cast<unsigned long long>(i), static_cast<unsigned long long>(18 + i % 60),
      static_cast<unsigned long long>(i % 1000), static_cast<unsigned long long>(i % 100),
      i % 2 ? "true" : "false", static_cast<unsigned long long>(i % 9999),
      static_cast<unsigned long long>(i % 100000));
  return std::string(buf, static_cast<size_t>(n));
}

// The same fields as a CSV row, one of them quoted over two lines.
std::string Row(uint64_t i) {
  char buf[512];
  int n = std::snprintf(
      buf, sizeof buf,
      "user::%08llu,user,Person Number %llu,person%llu@example.com,%llu,%llu.%02llu,%s,"
      "\"%llu Main Street\nSpringfield\",%05llu,\"lorem ipsum, dolor sit amet\"\n",
      static_cast<unsigned long long>(i), static_cast<unsigned long long>(i),
      static_cast<unsigned long long>(i), static_cast<unsigned long long>(18 + i % 60),
      static_cast<unsigned long long>(i % 1000), static_cast<unsigned long long>(i % 100),
      i % 2 ? "true" : "false", static_cast<unsigned long long>(i % 9999),
      static_cast<unsigned long long>(i % 100000));
  return std::string(buf, static_cast<size_t>(n));
}

// A header of `columns` names ("id", then "c1", "c2", ...) and one row of values.
int GenerateWide(uint64_t columns, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string header = "id";
  std::string row = "wide";
  for (uint64_t i = 1; i < columns; ++i) {
    header += ",c" + std::to_string(i);
    row += ",v" + std::to_string(i);
  }
  out << header << "\n" << row << "\n";
  return out.good() ? 0 : 1;
}

// A sample folder of `docs` documents under `path`/docs: all in that folder, or,
// `deep`, 100 to a folder in a tree of folders 5 levels below it.
int GenerateSampleFolder(bool deep, uint64_t docs, const std::string& path) {
  namespace fs = std::filesystem;
  for (uint64_t i = 0; i < docs; ++i) {
    fs::path folder = fs::path(path) / "docs";
    if (deep) {
      // Ten folders to a level, so 5 levels hold up to 10^5 folders of 100.
      for (uint64_t level = 0, n = i / 100; level < 5; ++level, n /= 10) {
        folder /= "f" + std::to_string(n % 10);
      }
    }
    if (i == 0 || (deep && i % 100 == 0)) fs::create_directories(folder);
    std::ofstream out(folder / ("d" + std::to_string(i) + ".json"), std::ios::binary);
    out << Document(i);
    if (!out.good()) return 1;
  }
  return 0;
}

int Generate(const std::string& format, uint64_t docs, const std::string& path) {
  if (format == "wide") return GenerateWide(docs, path);
  if (format == "flat" || format == "deep")
    return GenerateSampleFolder(format == "deep", docs, path);
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  if (format == "csv") out << "id,type,name,email,age,score,active,address,zip,notes\n";
  if (format == "list") out << "[\n";
  for (uint64_t i = 0; i < docs; ++i) {
    if (format == "csv") {
      chunk += Row(i);
      if (chunk.size() > (1 << 20)) {
        out << chunk;
        chunk.clear();
      }
      continue;
    }
    chunk += Document(i);
    if (format == "list") {
      if (i + 1 < docs) chunk += ",";
    }
    chunk += "\n";
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk;
  if (format == "list") out << "]\n";
  return out.good() ? 0 : 1;
}

utils::Result<std::unique_ptr<plan::Source>> MakeSource(const std::string& format, int threads,
                                                        const std::string& path) {
  if (format == "csv") {
    csvdata::CsvOptions options;
    options.threads = threads;
    options.infer_types = true;
    auto file = jsondata::Dataset::OpenFile("file://" + path);
    if (!file.ok()) return file.error();
    auto csv = csvdata::CreateCsvSource(std::move(*file), "%id%", "bench", options);
    if (!csv.ok()) return csv.error();
    return std::unique_ptr<plan::Source>(std::move(*csv));
  }
  // A sample set is named by its path, and keyed by its files' names.
  const bool sample = format == "sample";
  auto dataset = jsondata::OpenJsonDataset(format, sample ? path : "file://" + path);
  if (!dataset.ok()) return dataset.error();
  auto json = jsondata::CreateJsonSource(std::move(*dataset), format, sample ? "" : "%id%", "bench",
                                         "", 0, 0, threads);
  if (!json.ok()) return json.error();
  return std::unique_ptr<plan::Source>(std::move(*json));
}

// User and system CPU seconds of this thread or of the whole process.
double CpuSeconds(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int Load(const std::string& format, int threads, const std::string& path) {
  auto source = MakeSource(format, threads, path);
  if (!source.ok()) {
    std::fprintf(stderr, "%s\n", source.error().Message().c_str());
    return 1;
  }
  auto sink = std::make_shared<DiscardingCallbacks>();
  double reader_before = CpuSeconds(RUSAGE_THREAD);
  double all_before = CpuSeconds(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  utils::Error e = (*source)->Data("bench", "", {}, sink);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double reader_cpu = CpuSeconds(RUSAGE_THREAD) - reader_before;
  double all_cpu = CpuSeconds(RUSAGE_SELF) - all_before;
  if (e) {
    std::fprintf(stderr, "load failed: %s\n", e.Message().c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  uint64_t docs = sink->docs.load();
  std::printf(
      "format=%s threads=%d docs=%llu MB=%.0f seconds=%.3f docs_per_s=%.0f peak_rss_MiB=%.1f "
      "reader_cpu_s=%.3f loaders_cpu_s=%.3f\n",
      format.c_str(), threads, static_cast<unsigned long long>(docs),
      static_cast<double>(sink->bytes.load()) / 1e6, secs, static_cast<double>(docs) / secs,
      static_cast<double>(ru.ru_maxrss) / 1024.0, reader_cpu, all_cpu - reader_cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "gen") {
    return Generate(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  }
  if (argc == 5 && std::string(argv[1]) == "run") {
    return Load(argv[2], std::atoi(argv[3]), argv[4]);
  }
  std::fprintf(stderr,
               "usage: %s gen <lines|list|csv> <docs> <path>\n"
               "       %s gen wide <columns> <path>\n"
               "       %s gen <flat|deep> <docs> <path>\n"
               "       %s run <lines|list|csv|sample> <threads> <path>\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
