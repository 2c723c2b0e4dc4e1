/*
 * Tracks, for the whole process, which files a run's outputs name, so that no output is an input
 * or another output. Start keeps duplicates of the standard streams that outputs name, then checks
 * and uses the outputs opened early; OpenOutput then hands out such a duplicate or opens the path,
 * compares its identity with the inputs and the outputs opened so far, records it, and only then
 * truncates. CheckInput compares an input with the recorded outputs. State shared between calls is
 * guarded by mu_.
 */
#include "backup/utils/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace backup::utils {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The first of `paths` that is `file`, when a run may name it only once.
const OpenedPath* SameAs(const std::vector<OpenedPath>& paths, const FileIdentity& file) {
  if (!NamedOnlyOnce(file)) return nullptr;
  for (const OpenedPath& path : paths) {
    if (path.identity == file) return &path;
  }
  return nullptr;
}

}  // namespace

RunFiles& RunFiles::Process() {
  // Never deleted, so the descriptors in streams_ stay open for the life of the process.
  static RunFiles* files = new RunFiles();
  return *files;
}

RunFiles::~RunFiles() {
  for (const Stream& s : streams_) ::close(s.fd);
}

void RunFiles::HoldEarlyOutput(NamedPath named, File file, std::function<void(const File&)> use) {
  std::lock_guard lock(mu_);
  early_.push_back({std::move(named), std::move(file), std::move(use)});
}

Result<bool> RunFiles::Start(ReadPaths inputs, std::vector<NamedPath> outputs) {
  std::lock_guard lock(mu_);
  // A new Start closes the duplicates kept by the last one and forgets its opened outputs; early_
  // is kept.
  for (const Stream& s : streams_) ::close(s.fd);
  streams_.clear();
  opened_.clear();
  inputs_ = std::move(inputs);
  outputs_ = std::move(outputs);
  struct stat out {
  }, err{};
  // When fstat fails (the stream is closed, say), no output is matched to that stream.
  const bool have_out = ::fstat(STDOUT_FILENO, &out) == 0;
  const bool have_err = ::fstat(STDERR_FILENO, &err) == 0;
  bool shares_stdout = false;
  for (const NamedPath& output : outputs_) {
    struct stat st {};
    // A path that is empty or does not exist yet cannot be a standard stream.
    if (output.path.empty() || ::stat(output.path.c_str(), &st) != 0) continue;
    // Standard output first: when both are the file, the result line shares
    // its offset.
    int stream = -1;
    if (have_out && SameFile(st, out)) {
      stream = STDOUT_FILENO;
    } else if (have_err && SameFile(st, err)) {
      stream = STDERR_FILENO;
    }
    if (stream < 0) continue;
    // Duplicated at descriptor 3 or above with close-on-exec, so the copy never takes 0, 1 or 2.
    int fd = ::fcntl(stream, F_DUPFD_CLOEXEC, 3);
    // Without a duplicate the path is simply opened later by OpenOutput.
    if (fd < 0) continue;
    streams_.push_back({output.path, fd, stream == STDOUT_FILENO});
    shares_stdout = shares_stdout || stream == STDOUT_FILENO;
  }
  if (Error e = StartEarlyLocked()) return e;
  return shares_stdout;
}

Error RunFiles::UseEarlyOutputs() {
  std::lock_guard lock(mu_);
  for (Early& early : early_) {
    if (Error e = UseLocked(early)) return e;
  }
  return Error();
}

Error RunFiles::UseLocked(Early& early) {
  if (!early.use) return Error();
  if (Error e = Truncate(early.file, early.named.path)) return e;
  // use is cleared before it runs, so each early output is used at most once whether through Start
  // or UseEarlyOutputs; a failed Truncate leaves it set.
  std::exchange(early.use, nullptr)(early.file);
  return Error();
}

Error RunFiles::StartEarlyLocked() {
  for (Early& early : early_) {
    std::optional<FileIdentity> id = FileIdentity::OfOpen(early.file.fd());
    if (!id) return NewError("stat " + early.named.path + ": " + std::strerror(errno));
    if (std::optional<NamedPath> input = SameInputLocked(*id)) {
      return MakeError<SameFileError>(early.named, *input, Overlap::kInputFile);
    }
    if (NamedOnlyOnce(*id)) {
      // Not opened yet: what their paths name now. Each is compared again,
      // with this one, as it is opened.
      for (const NamedPath& output : outputs_) {
        if (output.path.empty()) continue;
        if (FileIdentity::Of(output.path) == id) {
          return MakeError<SameFileError>(output, early.named, Overlap::kOutputFile);
        }
      }
      // Recorded so that outputs opened later, and CheckInput, are compared with it.
      opened_.push_back({early.named, *id});
    }
    if (Error e = UseLocked(early)) return e;
  }
  return Error();
}

Result<std::optional<Output>> RunFiles::DuplicateStreamLocked(const std::string& path) const {
  for (const Stream& s : streams_) {
    if (s.path != path) continue;
    int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return NewError("dup " + path + ": " + std::strerror(errno));
    // Each caller gets its own duplicate, so closing it leaves the kept one open.
    return std::optional<Output>(Output{File(fd), s.shares_stdout});
  }
  return std::optional<Output>();
}

const NamedPath* RunFiles::NamedOutputLocked(const std::string& path) const {
  for (const NamedPath& output : outputs_) {
    if (output.path == path) return &output;
  }
  return nullptr;
}

std::optional<NamedPath> RunFiles::SameInputLocked(const FileIdentity& file) const {
  if (const OpenedPath* input = SameAs(inputs_.opened, file)) return input->named;
  if (inputs_.find && NamedOnlyOnce(file)) return inputs_.find(file);
  return std::nullopt;
}

Result<Output> RunFiles::OpenOutput(const std::string& path, int flags, mode_t perm) {
  std::optional<Output> output;
  {
    std::lock_guard lock(mu_);
    auto stream = DuplicateStreamLocked(path);
    if (!stream.ok()) return stream.error();
    output = std::move(*stream);
  }
  // A standard stream is written where it stands, never truncated.
  const bool truncate = !output && (flags & O_TRUNC) != 0;
  bool created = false;
  if (!output) {
    // Opened without the lock: a FIFO's opening waits for its reader. Not
    // truncated before it is known to be no other file of the run.
    auto file = OpenFile(path, flags & ~O_TRUNC, perm, &created);
    if (!file.ok()) return file.error();
    output = Output{std::move(*file), false};
  }
  std::lock_guard lock(mu_);
  // Only the run's named outputs are checked and recorded; any other path is opened unchecked.
  if (const NamedPath* named = NamedOutputLocked(path)) {
    std::optional<FileIdentity> id = FileIdentity::OfOpen(output->file.fd());
    if (!id) return NewError("stat " + path + ": " + std::strerror(errno));
    // A file this open created did not exist before, so it is not compared with the inputs.
    if (!created) {
      if (std::optional<NamedPath> input = SameInputLocked(*id)) {
        return MakeError<SameFileError>(*named, *input, Overlap::kInputFile);
      }
    }
    // A later output path naming the same file as an earlier one is refused, with the earlier one
    // named.
    if (const OpenedPath* other = SameAs(opened_, *id)) {
      return MakeError<SameFileError>(*named, other->named, Overlap::kOutputFile);
    }
    if (NamedOnlyOnce(*id)) opened_.push_back({*named, *id});
  }
  // Truncation waits until every check has passed, so a file found to be an input is never
  // emptied.
  if (truncate) {
    if (Error e = Truncate(output->file, path)) return e;
  }
  return std::move(*output);
}

Error RunFiles::CheckInput(const FileIdentity& file,
                           const std::function<NamedPath()>& input) const {
  std::lock_guard lock(mu_);
  // input is called only on a clash, so its NamedPath is built only for the error.
  if (const OpenedPath* output = SameAs(opened_, file)) {
    return MakeError<SameFileError>(output->named, input(), Overlap::kInputFile);
  }
  return Error();
}

}  // namespace backup::utils
