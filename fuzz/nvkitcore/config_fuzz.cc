// Any bytes as a bucket configuration and as the body of an HTTP configuration stream
// arriving in pieces: nothing may crash; the splitter hands out only whole objects or
// arrays (balanced, starting with "{" or "[") no larger than its cap, the same ones
// however the body is cut; each is parsed as a configuration.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nvkitcore/cfg_bucket.h"
#include "nvkitcore/config_stream.h"

namespace {

std::vector<std::string> Split(std::string_view body, size_t piece, std::string* error) {
  nvkitcore::ConfigStreamSplitter splitter;
  std::vector<std::string> blocks;
  for (size_t i = 0; i < body.size(); i += piece) {
    auto e = splitter.Feed(body.substr(i, piece), [&](std::string_view block) {
      if (block.empty() || (block.front() != '{' && block.front() != '[')) std::abort();
      if (block.back() != '}' && block.back() != ']') std::abort();
      if (block.size() > nvkitcore::ConfigStreamSplitter::kMaxBlockSize) std::abort();
      blocks.emplace_back(block);
      return true;
    });
    if (e) {
      *error = e.Message();
      break;
    }
  }
  return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)nvkitcore::ParseConfig(body, "127.0.0.1");
  (void)nvkitcore::ParseConfig(body, "[::1]");
  std::string whole_error, piece_error;
  auto whole = Split(body, body.size() + 1, &whole_error);
  auto pieces = Split(body, piece, &piece_error);
  if (whole != pieces || whole_error != piece_error) std::abort();
  for (const std::string& block : whole) (void)nvkitcore::ParseConfig(block, "127.0.0.1");
  return 0;
}
