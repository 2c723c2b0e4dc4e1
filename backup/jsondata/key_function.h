#pragma once
#include <functional>
#include <string>

#include "backup/utils/result.h"
#include "nvjson/value.h"

namespace backup::jsondata {

// Makes a document's key from its decoded fields. Safe to call from several
// threads at once.
using KeyFunction = std::function<utils::Result<std::string>(const nvjson::Object&)>;

// The key generator of `key_expr` as a KeyFunction; the generator's own error
// for an empty or malformed expression.
utils::Result<KeyFunction> MakeKeyFunction(const std::string& key_expr);

}  // namespace backup::jsondata
