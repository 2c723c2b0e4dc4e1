#pragma once

#include "nvjson/value.h"

namespace backup::value {

// A JSON value of any kind (object, array, string, number, boolean or null), kept as
// it was decoded; absent is null.
using AnyJson = nvjson::Value;

}  // namespace backup::value
