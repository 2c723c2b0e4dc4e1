// Feeds arbitrary key expressions to the parser and, when one parses, makes a key
// for a small document: neither may crash, and an expression error must point
// inside the expression (or at its end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/utils/keygen/keygen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace backup::utils::keygen;
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  auto gen = CreateKeyGenerator(expr);
  if (!gen.ok()) {
    if (const auto* e = gen.error().As<KeyGenExpressionError>()) {
      if (e->index() < 0 || static_cast<size_t>(e->index()) > size) abort();
    }
    return 0;
  }
  nvjson::Object doc;
  doc.Set("a", nvjson::Value("x"));
  doc.Set("", nvjson::Value(1.5));
  (void)gen.value()->Next(doc);
  return 0;
}
