#include "backup/jsondata/key_function.h"

#include "backup/utils/keygen/keygen.h"

namespace backup::jsondata {

utils::Result<KeyFunction> MakeKeyFunction(const std::string& key_expr) {
  auto generator = utils::keygen::CreateKeyGenerator(key_expr);
  if (!generator.ok()) return generator.error();
  return KeyFunction(
      [g = std::move(*generator)](const nvjson::Object& doc) { return g->Next(doc); });
}

}  // namespace backup::jsondata
