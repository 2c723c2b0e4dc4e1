/*
 * Turns a path, or an open descriptor, into the FileIdentity it names. An existing file goes
 * through a stat that follows links into OfStat. A missing one has its dangling links followed by
 * hand, and then names its parent folder's device and inode plus its last component. Folder turns
 * such a not-yet identity back into the folder's own identity, which compares equal to the folder
 * opened by path, since == ignores the kind.
 */
#include "backup/utils/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace backup::utils {
namespace {

// As the kernel gives up on a path that crosses too many links.
constexpr int kMaxLinks = 40;

// Block devices, FIFOs and sockets all fall through to kOther; only character devices are kDevice.
FileIdentity::Kind KindOf(const struct stat& st) {
  return S_ISREG(st.st_mode)   ? FileIdentity::Kind::kRegular
         : S_ISDIR(st.st_mode) ? FileIdentity::Kind::kFolder
         : S_ISCHR(st.st_mode) ? FileIdentity::Kind::kDevice
                               : FileIdentity::Kind::kOther;
}

// Examples: "a" gives ".", "/a" gives "/", "x/y/z" gives "x/y", and "dir/" gives "dir".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<FileIdentity> FileIdentity::Of(const std::string& path) { return At(AT_FDCWD, path); }

std::optional<FileIdentity> FileIdentity::At(int dir, const std::string& path) {
  std::string p = path;
  // Bounds the links followed by hand to 41 hops, after which the path yields nothing.
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    // Flags 0 follow symbolic links, so a link to an existing file and the file itself give one
    // identity.
    if (::fstatat(dir, p.c_str(), &st, 0) == 0) return OfStat(st);
    // ENOTDIR (a regular file used as a folder), EACCES or ELOOP mean no file can be made there.
    if (errno != ENOENT) return std::nullopt;
    // Nothing there: either a dangling link, whose target is what creating the
    // path would make, or a name not taken yet.
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(dir, p.c_str(), target, sizeof target);
    if (n >= 0) {
      // A target that fills the whole buffer may have been cut short, so it is not trusted.
      if (static_cast<size_t>(n) == sizeof target) return std::nullopt;
      std::string next(target, static_cast<size_t>(n));
      // A relative target counts from the link's own folder: "d/dangling" pointing at "new"
      // becomes "d/new", and the loop stats that again.
      p = !next.empty() && next[0] == '/' ? next : DirectoryOf(p) + "/" + next;
      continue;
    }
    std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    // "dir/" or "dir/.." cannot be created as a file.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    struct stat folder {};
    // The parent is stat'ed through links and must be a directory, so "missing-dir/new" yields
    // nothing.
    if (::fstatat(dir, DirectoryOf(p).c_str(), &folder, 0) != 0 || !S_ISDIR(folder.st_mode)) {
      return std::nullopt;
    }
    // "new" and "sub/../new" both reach here with the same folder and the name "new", so they
    // compare equal.
    return FileIdentity(Kind::kNotYet, folder.st_dev, folder.st_ino, name);
  }
  return std::nullopt;
}

// Goes by the descriptor, so a renamed file keeps the identity it was opened with.
std::optional<FileIdentity> FileIdentity::OfOpen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return OfStat(st);
}

// The empty name keeps an existing file from ever equalling a file not made yet in the same
// folder.
FileIdentity FileIdentity::OfStat(const struct stat& st) {
  return FileIdentity(KindOf(st), st.st_dev, st.st_ino, "");
}

FileIdentity FileIdentity::Existing(Kind kind, dev_t dev, ino_t ino) {
  return FileIdentity(kind, dev, ino, "");
}

// Gives kind kFolder with the folder's device and inode; an existing file has none, as its dev and
// ino are its own.
std::optional<FileIdentity> FileIdentity::Folder() const {
  if (kind_ != Kind::kNotYet) return std::nullopt;
  return FileIdentity(Kind::kFolder, dev_, ino_, "");
}

}  // namespace backup::utils
