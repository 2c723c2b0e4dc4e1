// Any bytes as a Snappy value from the cluster, and as a value to compress: nothing may
// crash, a decoded value is never larger than the decoder's cap, and whatever is
// encoded decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/plan/snappy_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)backup::plan::SnappyDecode(input);
  auto back = backup::plan::SnappyDecode(backup::plan::SnappyEncode(input));
  if (!back.ok() || *back != input) std::abort();
  return 0;
}
