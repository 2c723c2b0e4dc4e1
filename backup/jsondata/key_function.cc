/*
 * Turns a key expression into a KeyFunction that shares one key generator and lists the distinct
 * top-level fields its field parts read, in the order they first appear.
 */
#include "backup/jsondata/key_function.h"

#include <algorithm>

namespace backup::jsondata {

KeyFunction::KeyFunction(std::shared_ptr<const utils::keygen::KeyGenerator> generator)
    : generator_(std::move(generator)) {
  for (const auto& part : generator_->parts()) {
    // Only field parts name a field; any other kind of part is passed over.
    const auto* field = dynamic_cast<const utils::keygen::FieldPart*>(part.get());
    if (field == nullptr) continue;
    if (std::find(fields_.begin(), fields_.end(), field->name()) == fields_.end()) {
      fields_.push_back(field->name());
    }
  }
}

utils::Result<KeyFunction> MakeKeyFunction(const std::string& key_expr) {
  auto generator = utils::keygen::CreateKeyGenerator(key_expr);
  if (!generator.ok()) return generator.error();
  return KeyFunction(std::move(*generator));
}

}  // namespace backup::jsondata
