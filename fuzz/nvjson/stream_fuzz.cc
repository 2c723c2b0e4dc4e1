// Any bytes read as a list through the stream decoder with several chunk sizes: nothing
// may crash, every element is valid JSON, and the outcome does not depend on how the
// input is split into reads.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nvjson/scanner.h"
#include "nvjson/stream_decoder.h"

namespace {

struct Outcome {
  std::vector<std::string> elements;
  std::string error;
  bool operator==(const Outcome& o) const { return elements == o.elements && error == o.error; }
};

Outcome ReadList(std::string_view input, size_t chunk, size_t max_read) {
  nvjson::StringSource source(input, max_read);
  nvjson::StreamDecoder decoder(&source, chunk);
  Outcome out;
  auto open = decoder.NextToken();
  if (!open.ok()) {
    out.error = open.error().Message();
    return out;
  }
  while (decoder.More()) {
    auto raw = decoder.NextValue();
    if (!raw.ok()) {
      out.error = raw.error().Message();
      return out;
    }
    if (!nvjson::Valid(*raw)) std::abort();
    out.elements.emplace_back(*raw);
  }
  auto close = decoder.NextToken();
  if (!close.ok()) out.error = close.error().Message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 16 + 1;
  size_t max_read = data[0] / 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = ReadList(input, 1 << 16, static_cast<size_t>(-1));
  Outcome pieces = ReadList(input, chunk, max_read);
  // Syntax error offsets are the same too: they count bytes of the input.
  if (!(whole == pieces)) std::abort();

  // Tokens all the way through must not crash either.
  nvjson::StringSource source(input, max_read);
  nvjson::StreamDecoder decoder(&source, chunk);
  for (int i = 0; i < 10000; ++i) {
    if (!decoder.NextToken().ok()) break;
  }
  return 0;
}
