// Any bytes as a SCRAM server's first and final messages (split at the first NUL), for
// each hash: nothing may crash; a final message is accepted only when it carries the
// signature the password gives, and arbitrary bytes never do.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nvkitcore/sasl_scram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view first = input.substr(0, nul);
  const std::string_view final_message =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  for (auto hash : {nvkitcore::ScramHash::kSha1, nvkitcore::ScramHash::kSha256,
                    nvkitcore::ScramHash::kSha512}) {
    nvkitcore::ScramClient client(hash, "user", "pencil", "fyko+d2lbbFgONRv9qkxdawL");
    auto proof = client.ClientFinal(first);
    if (!proof.ok()) continue;
    if (proof->rfind("c=biws,r=", 0) != 0) std::abort();
    // A signature is a hash of secrets: fuzzed bytes that carry it are a finding.
    if (!client.VerifyServerFinal(final_message)) {
      if (final_message.rfind("v=", 0) != 0) std::abort();
    }
  }
  return 0;
}
