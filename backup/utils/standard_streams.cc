#include "backup/utils/standard_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace backup::utils {
namespace {

struct Noted {
  std::string path;
  int fd;  // a duplicate of standard output or standard error, kept for the process
  bool shares_stdout;
};

struct Notes {
  std::mutex mu;
  std::vector<Noted> outputs;  // guarded by mu
};

Notes& TheNotes() {
  // Never destroyed: an output may be opened while the process exits.
  static Notes* notes = new Notes();
  return *notes;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool NoteStandardStreamOutputs(const std::vector<std::string>& paths) {
  Notes& notes = TheNotes();
  std::lock_guard lock(notes.mu);
  for (const Noted& n : notes.outputs) ::close(n.fd);
  notes.outputs.clear();
  struct stat out {
  }, err{};
  const bool have_out = ::fstat(STDOUT_FILENO, &out) == 0;
  const bool have_err = ::fstat(STDERR_FILENO, &err) == 0;
  bool shares_stdout = false;
  for (const std::string& path : paths) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    // Standard output first: when both are the file, the result line shares
    // its offset.
    int stream = -1;
    if (have_out && SameFile(st, out)) {
      stream = STDOUT_FILENO;
    } else if (have_err && SameFile(st, err)) {
      stream = STDERR_FILENO;
    }
    if (stream < 0) continue;
    int fd = ::fcntl(stream, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) continue;
    notes.outputs.push_back({path, fd, stream == STDOUT_FILENO});
    shares_stdout = shares_stdout || stream == STDOUT_FILENO;
  }
  return shares_stdout;
}

Result<Output> OpenOutput(const std::string& path, int flags, mode_t perm) {
  {
    Notes& notes = TheNotes();
    std::lock_guard lock(notes.mu);
    for (const Noted& n : notes.outputs) {
      if (n.path != path) continue;
      int fd = ::fcntl(n.fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return NewError("dup " + path + ": " + std::strerror(errno));
      return Output{File(fd), n.shares_stdout};
    }
  }
  auto file = OpenFile(path, flags, perm);
  if (!file.ok()) return file.error();
  return Output{std::move(*file), false};
}

}  // namespace backup::utils
