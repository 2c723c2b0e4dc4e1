#pragma once

#include <string>

#include "backup/utils/result.h"

namespace backup::utils {

// A random version-4 UUID as 36 characters of lower-case hexadecimal, from the
// cryptographic random source. Safe from any thread.
Result<std::string> UUID();

}  // namespace backup::utils
