// Throughput of the JSON paths every imported or exported document takes: validating
// and compacting, decoding into the document model, re-encoding, adding the key field
// of an export (through the document model, as it once was, against the re-encoder that
// builds nothing), and reading list elements from a stream.

#include <benchmark/benchmark.h>

#include <string>

#include "nvjson/encoder.h"
#include "nvjson/object_reencoder.h"
#include "nvjson/parser.h"
#include "nvjson/scanner.h"
#include "nvjson/stream_decoder.h"

namespace {

// A typical ~300-byte document with whitespace, nested values, escapes and numbers.
const std::string& Document() {
  // Built once on first use and returned by reference, so every benchmark reads the same bytes and
  // no iteration pays for building or copying the text.
  static const std::string doc =
      "{\"type\": \"airline\", \"id\": 10748, \"name\": \"Locair\", \"iata\": \"ZQ\", "
      "\"icao\": \"LOC\", \"callsign\": \"LOCAIR\", \"country\": \"United States\", "
      "\"active\": true, \"rating\": 4.25, \"tags\": [\"regional\", \"charter\", \"cargo\"], "
      "\"geo\": {\"lat\": 39.7392, \"lon\": -104.9903, \"alt\": 5280}, "
      "\"note\": \"fleet \\\"mixed\\\" <a&b>\", \"updated\": null}";
  return doc;
}

// Validation and compaction are timed together into one output string; clearing it rather than
// recreating it lets later iterations reuse its buffer.
void BM_ValidateAndCompact(benchmark::State& state) {
  const std::string& doc = Document();
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(nvjson::Compact(doc, &out));
    // Passing the output pointer stops the compiler from discarding the written bytes as unused.
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes are counted from the input document, not from the compacted output, so the rate is input
  // throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ValidateAndCompact);

void BM_Validate(benchmark::State& state) {
  const std::string& doc = Document();
  // Validation alone, with no output, isolates the cost the compacting benchmark adds on top.
  for (auto _ : state) benchmark::DoNotOptimize(nvjson::Valid(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Validate);

void BM_DecodeDocument(benchmark::State& state) {
  const std::string& doc = Document();
  // Parser and value live outside the loop, so every iteration decodes into the same reused value.
  nvjson::Parser parser;
  nvjson::Value value;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parser.Parse(doc, &value));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeDocument);

void BM_EncodeDocument(benchmark::State& state) {
  const std::string& doc = Document();
  nvjson::Value value = *nvjson::Parse(doc);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(nvjson::Encode(value, &out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_EncodeDocument);

// Each iteration builds a fresh object, sets the key and encodes the whole model again, so the
// cost includes decoding and storing every field.
void BM_KeyFieldThroughTheDocumentModel(benchmark::State& state) {
  const std::string& doc = Document();
  std::string out;
  for (auto _ : state) {
    out.clear();
    nvjson::Object object;
    benchmark::DoNotOptimize(nvjson::ParseObject(doc, &object));
    object.Set("key", nvjson::Value("airline_10748"));
    benchmark::DoNotOptimize(nvjson::Encode(nvjson::Value(std::move(object)), &out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_KeyFieldThroughTheDocumentModel);

void BM_KeyFieldReencoded(benchmark::State& state) {
  const std::string& doc = Document();
  std::string out;
  bool is_null = false;
  for (auto _ : state) {
    out.clear();
    // Writes the document with a "key" field of the given text straight into the output without
    // building a model; the null flag it reports is not used here.
    benchmark::DoNotOptimize(nvjson::ReencodeWithText(doc, "key", "airline_10748", &out, &is_null));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_KeyFieldReencoded);

void BM_StreamListElements(benchmark::State& state) {
  // One thousand copies of the document joined by commas and newlines, built once outside the
  // timing.
  std::string list = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) list += ",\n";
    list += Document();
  }
  list += "]";
  for (auto _ : state) {
    nvjson::StringSource source(list);
    // The range argument, 4096 or 65536, is given to the decoder as its size parameter, so the two
    // runs compare those settings.
    nvjson::StreamDecoder decoder(&source, static_cast<size_t>(state.range(0)));
    // The first token read is the opening bracket; More holds while elements remain, each read
    // whole by NextValue, and the last NextToken consumes the closing bracket.
    benchmark::DoNotOptimize(decoder.NextToken());
    while (decoder.More()) benchmark::DoNotOptimize(decoder.NextValue());
    benchmark::DoNotOptimize(decoder.NextToken());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_StreamListElements)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
