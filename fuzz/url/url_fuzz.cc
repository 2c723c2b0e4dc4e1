// Cluster addresses and URLs come straight from the command line and the
// environment: parsing, re-encoding and validating them must never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/utils/url.h"
#include "nvflag/host_validator.h"
#include "nvflag/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto url = backup::utils::ParseUrl(text);
  if (url.ok()) {
    (void)url->String();
    (void)url->Redacted();
    (void)url->Query().Encode();
    (void)url->Hostname();
    (void)url->Port();
  }
  (void)backup::utils::ParseQuery(text);
  (void)backup::utils::SplitHostPort(text);
  (void)backup::utils::PathUnescape(text);
  (void)backup::utils::QueryUnescape(text);

  std::string host;
  auto value = nvflag::NewStringValue(&host, "");
  if (!value->Set(text)) (void)nvflag::HostValidator(*value);
  return 0;
}
