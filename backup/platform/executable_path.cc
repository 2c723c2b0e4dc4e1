/*
 * Finds the running program's absolute path by reading the /proc/self/exe link into a PATH_MAX
 * buffer and resolving it with realpath. A result that fills the whole buffer is refused, because
 * readlink does not report whether it truncated.
 */
#include "backup/platform/executable_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace backup::platform {

utils::Result<std::string> ExecutablePath() {
  std::string link(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", link.data(), link.size());
  if (n < 0)
    return utils::NewError("readlink /proc/self/exe: " + std::string(std::strerror(errno)));
  if (static_cast<size_t>(n) >= link.size()) {
    return utils::NewError("readlink /proc/self/exe: path too long");
  }
  link.resize(static_cast<size_t>(n));
  std::unique_ptr<char, decltype(&free)> resolved(realpath(link.c_str(), nullptr), &free);
  if (!resolved) return utils::NewError("lstat " + link + ": " + std::strerror(errno));
  return std::string(resolved.get());
}

}  // namespace backup::platform
