#pragma once

#include <string>

#include "backup/utils/result.h"

namespace backup::platform {

// The absolute path of the running executable with every symbolic link
// resolved (the target of /proc/self/exe). Safe from any thread.
utils::Result<std::string> ExecutablePath();

}  // namespace backup::platform
