// Documents per second through the export's file writers, from the stream
// threads' side: Mutation on one or several threads while the writer thread
// appends to a file in the system's temporary folder. The queue is bounded, so
// the rate is the slower of decoding on the callers and writing on the thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backup/jsondata/json_sink.h"

namespace {

std::string Document() {
  std::string doc = R"({"type":"airline","id":10,"name":"40-Mile Air","callsign":"MILE-AIR",)";
  while (doc.size() < 300) doc += R"("pad":"abcdefghij",)";
  return doc + R"("country":"United States"})";
}

std::shared_ptr<backup::plan::DataCallbacks> callbacks;
std::string path;

void Run(benchmark::State& state, const char* format, const char* include_key) {
  if (state.thread_index() == 0) {
    path = (std::filesystem::temp_directory_path() /
            ("nv_sink_bench_" + std::to_string(::getpid()) + ".json"))
               .string();
    auto sink = backup::jsondata::CreateJsonSink(path, format, include_key);
    if (!sink.ok()) {
      state.SkipWithError(sink.error().Message().c_str());
      return;
    }
    callbacks = (*sink)->GetDataCallbacks("b", "").value();
  }
  const std::string doc = Document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(callbacks->Mutation(1, 1, 1, 0, 0, 0, 1, 7, "airline_10", doc, {}));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  if (state.thread_index() == 0) {
    callbacks->Close();
    callbacks.reset();
    std::filesystem::remove(path);
  }
}

void BM_List(benchmark::State& state) { Run(state, "list", ""); }
void BM_ListWithKey(benchmark::State& state) { Run(state, "list", "key"); }
void BM_Lines(benchmark::State& state) { Run(state, "lines", ""); }
void BM_LinesWithKey(benchmark::State& state) { Run(state, "lines", "key"); }

// A fixed count keeps the file near 100 MB however fast the machine is.
BENCHMARK(BM_List)->Iterations(300000)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ListWithKey)->Iterations(300000)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Lines)->Iterations(300000)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LinesWithKey)->Iterations(300000)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
