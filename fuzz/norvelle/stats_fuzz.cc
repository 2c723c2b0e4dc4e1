// Any bytes as a server's statistics answer (entries "name=value", one per line): nothing
// may crash, and only partitions whose entry reads "active" come out.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "backup/norvelle/dcp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> stats;
  size_t active = 0;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto [it, added] =
        stats.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    if (added && it->second == "active") ++active;
  }
  auto seqnos = backup::norvelle::ActivePartitionSeqnos(stats);
  if (seqnos.size() > active) std::abort();
  return 0;
}
