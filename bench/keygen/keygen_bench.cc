// Per-document cost of making a key, single-threaded and with every loader thread
// sharing one generator (the counter is the only shared write).
#include <benchmark/benchmark.h>

#include "backup/utils/keygen/keygen.h"
#include "nvjson/parser.h"

namespace {

using backup::utils::keygen::CreateKeyGenerator;

nvjson::Object Doc() {
  nvjson::Object doc;
  (void)nvjson::ParseObject(
      R"({"name":"airline_10","id":10,"type":"airline","country":"United States"})", &doc);
  return doc;
}

void BM_FieldAndCounter(benchmark::State& state) {
  static auto gen = CreateKeyGenerator("%type%::%id%::#MONO_INCR#").value();
  nvjson::Object doc = Doc();
  for (auto _ : state) benchmark::DoNotOptimize(gen->Next(doc));
}
BENCHMARK(BM_FieldAndCounter)->ThreadRange(1, 8);

void BM_Uuid(benchmark::State& state) {
  static auto gen = CreateKeyGenerator("#UUID#").value();
  nvjson::Object doc;
  for (auto _ : state) benchmark::DoNotOptimize(gen->Next(doc));
}
BENCHMARK(BM_Uuid)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
