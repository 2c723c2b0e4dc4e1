#pragma once
#include <memory>
#include <string>
#include <vector>

#include "backup/utils/keygen/keygen.h"
#include "backup/utils/result.h"
#include "nvjson/value.h"

namespace backup::jsondata {

// KeyFunction makes a document's key from its decoded top-level fields and
// names the fields it reads, so that loaders need decode no others. A default
// one is empty (false): there is no key expression. Copies share one
// generator; calls may come from several threads at once.
class KeyFunction {
 public:
  KeyFunction() = default;
  explicit KeyFunction(std::shared_ptr<const utils::keygen::KeyGenerator> generator);

  explicit operator bool() const { return generator_ != nullptr; }
  utils::Result<std::string> operator()(const nvjson::Object& doc) const {
    return generator_->Next(doc);
  }
  // The top-level fields the key is made of, each named once.
  const std::vector<std::string>& fields() const { return fields_; }

 private:
  std::shared_ptr<const utils::keygen::KeyGenerator> generator_;
  std::vector<std::string> fields_;
};

// The key generator of `key_expr` as a KeyFunction; the generator's own error
// for an empty or malformed expression.
utils::Result<KeyFunction> MakeKeyFunction(const std::string& key_expr);

}  // namespace backup::jsondata
