#pragma once

#include <string>

namespace backup::value {

// A JSON value of any kind, kept as it was read.
using AnyJson = std::string;

}  // namespace backup::value
