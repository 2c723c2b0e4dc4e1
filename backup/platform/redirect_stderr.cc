/*
 * Points standard error at a given descriptor with dup2. Buffered stderr output is flushed first
 * so it lands where it was written; a negative descriptor closes standard error instead.
 */
#include "backup/platform/redirect_stderr.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvlog/nvlog.h"

namespace backup::platform {

void RedirectStderr(int fd) {
  std::fflush(stderr);
  if (fd == STDERR_FILENO) return;
  if (fd < 0) {
    ::close(STDERR_FILENO);
    return;
  }
  if (::dup2(fd, STDERR_FILENO) < 0) {
    int err = errno != 0 ? errno : EINVAL;
    nvlog::Warnf("Unable to redirect stderr to file: %s", std::strerror(err));
  }
}

}  // namespace backup::platform
