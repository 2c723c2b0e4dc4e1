// Connection strings come from the command line and from REST answers: any
// bytes must parse or fail cleanly, and a parsed string must survive being
// written back and resolved.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nvconnstr/conn_spec.h"
#include "nvconnstr/resolve.h"

namespace {

class NoSrv final : public nvconnstr::SrvResolver {
 public:
  backup::utils::Result<std::vector<nvconnstr::SrvRecord>> LookupSrv(
      std::string_view, std::string_view, std::string_view) const override {
    return std::vector<nvconnstr::SrvRecord>{};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = nvconnstr::Parse(text);
  if (!spec.ok()) return 0;
  (void)spec->String();
  static const NoSrv no_srv;
  (void)nvconnstr::Resolve(*spec, no_srv);
  return 0;
}
