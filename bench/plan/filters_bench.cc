// Per-document cost of the two filters in front of callbacks that do nothing: the
// import's "uncompressed" policy on plain values (the common case), decompressing a
// compressed value, and the regular-expression filter on keys.
#include <benchmark/benchmark.h>

#include <string>

#include "backup/plan/compression_filter.h"
#include "backup/plan/data_callbacks_wrapper.h"
#include "backup/plan/regex_filter.h"
#include "backup/plan/snappy_codec.h"

namespace {

using backup::plan::DataCallbacks;
using backup::utils::Error;

// Takes each mutation's bytes and keeps nothing.
class Discard final : public backup::plan::DataCallbacksWrapper {
 public:
  // Hands the base a DiscardCallbacks as the callbacks it wraps; this class then overrides
  // Mutation itself.
  Discard() : DataCallbacksWrapper(backup::plan::DiscardCallbacks()) {}
  Error Mutation(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint8_t, uint16_t,
                 std::string key, std::string value,
                 backup::utils::ReadAheadBudget::Share) override {
    // Marking both buffers as used stops the compiler from dropping the copies that reach this
    // callback.
    benchmark::DoNotOptimize(key.data());
    benchmark::DoNotOptimize(value.data());
    return Error();
  }
};

std::string Document() {
  std::string doc = R"({"type":"airline","id":10,"name":"40-Mile Air","callsign":"MILE-AIR",)";
  while (doc.size() < 300) doc += R"("pad":"abcdefghij",)";
  return doc + R"("country":"United States"})";
}

// The key and the value go to Mutation by value, so each iteration copies them, and that copy is
// part of the measured time.
void Run(benchmark::State& state, DataCallbacks& filter, uint8_t datatype,
         const std::string& value) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        filter.Mutation(1, 1, 1, 0, 0, 0, datatype, 7, "airline_10", value, {}));
  }
  // Throughput counts the bytes of the value as passed in, so for the Snappy case it is measured
  // in compressed bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}

void BM_UncompressedPolicyPlainValue(benchmark::State& state) {
  backup::plan::CompressionFilter f;
  f.Policy = backup::plan::kUncompressed;
  f.SetNext(std::make_shared<Discard>());
  Run(state, f, 0x01, Document());
}
BENCHMARK(BM_UncompressedPolicyPlainValue);

void BM_UncompressedPolicySnappyValue(benchmark::State& state) {
  backup::plan::CompressionFilter f;
  f.Policy = backup::plan::kUncompressed;
  f.SetNext(std::make_shared<Discard>());
  // The same document, Snappy-encoded, sent with a different datatype byte than the plain cases,
  // so the filter decompresses it on each call.
  Run(state, f, 0x03, backup::plan::SnappyEncode(Document()));
}
BENCHMARK(BM_UncompressedPolicySnappyValue);

void BM_CompressedPolicy(benchmark::State& state) {
  backup::plan::CompressionFilter f;
  f.Policy = backup::plan::kCompressed;
  f.SetNext(std::make_shared<Discard>());
  Run(state, f, 0x01, Document());
}
BENCHMARK(BM_CompressedPolicy);

void BM_RegexKeyFilter(benchmark::State& state) {
  // The fixed key "airline_10" matches this pattern, so every call runs the match on the same key.
  auto f = backup::plan::CreateRegexFilter("^airline_", "").value();
  f->SetNext(std::make_shared<Discard>());
  Run(state, *f, 0x01, Document());
}
BENCHMARK(BM_RegexKeyFilter);

}  // namespace

BENCHMARK_MAIN();
