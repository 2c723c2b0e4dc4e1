#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace backup::utils {

// FileIdentity is what a path names, however it is spelled. A file that exists
// is its device and inode, reached through symbolic links, so the file, a link
// to it and a hard link are one. A file that does not exist yet is the
// directory entry that creating it would make: its directory's device and
// inode and its name there, a dangling symbolic link followed to its target as
// open(2) follows it when it creates. A file the process holds open is what its
// descriptor is, whatever path it was opened by. A value; any thread.
class FileIdentity {
 public:
  // What the path names now. kDevice is a character device (/dev/null, a
  // terminal); kOther anything else that is a file: a FIFO, a pipe, a socket,
  // a block device.
  enum class Kind { kRegular, kFolder, kDevice, kOther, kNotYet };

  // Nothing when the path leads nowhere a file could be (a missing or
  // unreadable directory, a loop of links): no file can be opened there.
  static std::optional<FileIdentity> Of(const std::string& path);
  // As Of, for `path` relative to the open folder `dir` (an absolute path, or
  // a link's absolute target, leaves it).
  static std::optional<FileIdentity> At(int dir, const std::string& path);
  // What the open descriptor `fd` is; nothing when fstat(2) fails.
  static std::optional<FileIdentity> OfOpen(int fd);
  // What stat(2) found.
  static FileIdentity OfStat(const struct stat& st);
  // A file that exists, as kind(), device() and inode() gave it: for one kept
  // in fewer bytes than a FileIdentity takes.
  static FileIdentity Existing(Kind kind, dev_t dev, ino_t ino);

  Kind kind() const { return kind_; }
  // For a file that exists; for one not made yet, its folder's.
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }
  // The folder a file that does not exist yet would be created in; nothing
  // for a file that exists.
  std::optional<FileIdentity> Folder() const;
  // The name such a file would be created under there; empty for a file that
  // exists.
  const std::string& name() const { return entry_; }

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.dev_ == b.dev_ && a.ino_ == b.ino_ && a.entry_ == b.entry_;
  }
  friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }

 private:
  FileIdentity(Kind kind, dev_t dev, ino_t ino, std::string entry)
      : kind_(kind), dev_(dev), ino_(ino), entry_(std::move(entry)) {}

  Kind kind_;
  dev_t dev_;
  ino_t ino_;
  std::string entry_;  // empty for a file that exists; else its name in directory dev_/ino_
};

}  // namespace backup::utils
