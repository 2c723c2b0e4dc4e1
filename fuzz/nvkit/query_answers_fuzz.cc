// Any bytes as a query service's answer and as its duration texts: nothing may crash;
// an answer either decodes into its record or fails with an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nvjson/record.h"
#include "nvkit/duration_text.h"
#include "nvkit/zql_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  nvkit::ZqlResponse answer;
  if (!nvjson::DecodeRecord(input, &answer)) {
    (void)nvkit::ParseDuration(answer.Metrics.ElapsedTime);
    (void)nvkit::ParseDuration(answer.Metrics.ExecutionTime);
  }
  nvkit::ZqlPrepData prepared;
  (void)nvjson::DecodeRecord(input, &prepared);
  (void)nvkit::ParseDuration(input);
  return 0;
}
