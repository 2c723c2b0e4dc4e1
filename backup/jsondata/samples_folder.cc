#include "backup/jsondata/samples_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

#include "backup/jsondata/input_file.h"
#include "backup/jsondata/samples.h"
#include "backup/utils/run_files.h"

namespace backup::jsondata {
namespace {

const std::string kSlash = "/";

std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

int OpenAt(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads the open regular file `fd` whole from its start (whoever read it
// before: the set's own descriptor may be read more than once), but never
// more than `max` bytes of it. `size` is what fstat(2) said of it; `file`
// names it in an error.
utils::Result<std::string> ReadWhole(int fd, off_t size, size_t max, const SamplesFile& file) {
  // One byte more than the file holds, so that the whole file comes in one
  // call and the end is the next.
  std::string content(std::min<uint64_t>(static_cast<uint64_t>(size), max) + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == content.size()) content.resize(std::min(content.size() * 2, max + 1));
    const ssize_t n =
        ::pread(fd, content.data() + have, content.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", file.Path(), errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > max) {
      return utils::MakeError<RecordTooLargeError>("file " + file.Path(), have, max, true);
    }
  }
  content.resize(have);
  return content;
}

// An entry of a sample folder, reached through the folder it was listed in
// (SamplesFolderTree), whatever its path names by then. Kept small: a set may
// list millions of them. Its path is built when asked for, from its folder's
// and its name.
class SamplesDirFile : public SamplesFile {
 public:
  SamplesDirFile(SamplesFolderTree* tree, uint32_t folder, std::string name)
      : tree_(tree), name_(std::move(name)), folder_(folder) {}

  // The set's own entry: the folder itself, or the one file it is.
  static std::unique_ptr<SamplesDirFile> OfSet(SamplesFolderTree* tree,
                                               const utils::FileIdentity& identity) {
    auto entry = std::make_unique<SamplesDirFile>(tree, SamplesFolderTree::kRoot, "");
    entry->Looked(identity, identity.kind() == utils::FileIdentity::Kind::kFolder);
    entry->flags_ |= entry->IsDir() ? kWalked : kSet;
    return entry;
  }

  const std::string& name() const { return name_; }
  bool IsFolder() const { return (flags_ & kFolder) != 0; }

  // What the entry was when listed: `identity`, read as a folder or not.
  void Looked(const utils::FileIdentity& identity, bool reads_dir) {
    dev_ = identity.device();
    ino_ = identity.inode();
    kind_ = static_cast<uint8_t>(identity.kind());
    flags_ |= kLooked | (reads_dir ? kDir : 0);
  }
  // A folder itself (not a link to one), which the walk goes into.
  void MarkFolder() { flags_ |= kFolder; }
  // A link to nothing: what creating through it would make.
  void LinksTo(const utils::FileIdentity& missing) { Extra().missing = missing; }
  void SetUnlisted(utils::Error why) { Extra().unlisted = std::move(why); }
  // The folder the walk made of it: its index in the tree.
  void Walked(uint32_t index) {
    folder_ = index;
    flags_ |= kWalked;
    name_ = std::string();
  }

  bool IsDir() const override { return (flags_ & kDir) != 0; }
  std::string Path() const override {
    if ((flags_ & (kWalked | kSet)) != 0) return tree_->folder(folder_).path;
    return JoinPath(tree_->folder(folder_).path, name_);
  }
  const std::string& Seperator() const override { return kSlash; }
  std::optional<utils::FileIdentity> Identity() const override {
    if (more_ && more_->missing) return more_->missing;
    if ((flags_ & kLooked) == 0) return std::nullopt;
    return utils::FileIdentity::Existing(static_cast<utils::FileIdentity::Kind>(kind_), dev_, ino_);
  }
  utils::Error Enter() const override {
    return (flags_ & kWalked) != 0 ? tree_->Enter(folder_) : utils::Error();
  }
  utils::Error Unlisted() const override {
    if ((flags_ & kWalked) != 0) return tree_->Unlisted(folder_);
    return more_ ? more_->unlisted : utils::Error();
  }

  utils::Result<std::string> ReadFile(size_t max) const override {
    if (utils::Error e = Unlisted()) return e;
    if ((flags_ & kWalked) != 0) return utils::MakeError<NotRegularFileError>(Path());
    // Opened without waiting, so a FIFO with no writer cannot hold the import
    // up; whatever it is, only a regular file is read.
    utils::File opened;
    if ((flags_ & kSet) == 0) {
      auto file = tree_->OpenIn(folder_, name_, O_RDONLY | O_NONBLOCK);
      if (!file.ok()) return file.error();
      opened = std::move(*file);
    }
    const int fd = opened.is_open() ? opened.fd() : tree_->root_fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return PathError("stat", Path(), errno);
    if (!S_ISREG(st.st_mode)) return utils::MakeError<NotRegularFileError>(Path());
    // Outputs were opened after the listing: one that is this file now is
    // never read back.
    if (utils::Error e =
            utils::RunFiles::Process().CheckInput(utils::FileIdentity::OfStat(st), [this] {
              return utils::NamedPath{kSampleFile, Path()};
            })) {
      return e;
    }
    return ReadWhole(fd, st.st_size, max, *this);
  }

 private:
  enum Flag : uint8_t {
    kDir = 1,      // a folder, or a link to one: never read as a document
    kFolder = 2,   // a folder itself
    kWalked = 4,   // a folder the walk went into: folder_ is its own index
    kSet = 8,      // the set's own entry, a file
    kLooked = 16,  // dev_, ino_ and kind_ say what it was when listed
  };
  // What few entries have.
  struct Rare {
    std::optional<utils::FileIdentity> missing;
    utils::Error unlisted;
  };
  Rare& Extra() {
    if (!more_) more_ = std::make_unique<Rare>();
    return *more_;
  }

  SamplesFolderTree* tree_;
  std::string name_;  // in its folder; empty for a folder the walk went into
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint32_t folder_;  // the folder it is in, or is
  uint8_t kind_ = 0;
  uint8_t flags_ = 0;
  std::unique_ptr<Rare> more_;
};

using Entries = std::vector<std::unique_ptr<SamplesDirFile>>;

// The entries of folder `index`, in ascending byte order of their names, each
// looked at through the folder's descriptor; an error when the folder cannot
// be opened or listed.
utils::Result<Entries> List(SamplesFolderTree& tree, uint32_t index) {
  auto duplicate = tree.Duplicate(index);
  if (!duplicate.ok()) return duplicate.error();
  DIR* dir = ::fdopendir(duplicate->fd());
  const std::string path = tree.folder(index).path;
  if (dir == nullptr) return PathError("open", path, errno);
  duplicate->Release();
  Entries entries;
  for (;;) {
    // readdir(3) says an error only through errno.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      const int err = errno;
      ::closedir(dir);
      return PathError("read", path, err);
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    entries.push_back(std::make_unique<SamplesDirFile>(&tree, index, name));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
  const int fd = ::dirfd(dir);
  for (auto& entry : entries) {
    const char* name = entry->name().c_str();
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entry->SetUnlisted(PathError("lstat", JoinPath(path, entry->name()), errno));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      entry->Looked(utils::FileIdentity::OfStat(st), S_ISDIR(st.st_mode));
      if (S_ISDIR(st.st_mode)) entry->MarkFolder();
      continue;
    }
    // A link counts as what a reader opening it would reach.
    struct stat target {};
    if (::fstatat(fd, name, &target, 0) == 0) {
      entry->Looked(utils::FileIdentity::OfStat(target), S_ISDIR(target.st_mode));
    } else if (errno == ENOENT) {
      if (auto missing = utils::FileIdentity::At(fd, name)) entry->LinksTo(*missing);
    }
  }
  ::closedir(dir);
  return entries;
}

// Notes the folder at `path` as the documents or design-documents folder when
// its name says so; its path without a trailing separator.
utils::Error Recognise(const std::string& path, SamplesReader& out) {
  const std::string folder = WithoutTrailingSlash(path);
  return out.NoteDirectory(LastPathElement(folder), folder, "folder");
}

// Lists folder `index` into `out`, and each folder in it after its entry.
utils::Error Walk(SamplesFolderTree& tree, uint32_t index, SamplesReader& out) {
  auto entries = List(tree, index);
  if (!entries.ok()) {
    tree.SetUnlisted(index, entries.error());
    return utils::Error();
  }
  for (auto& entry : *entries) {
    if (!entry->IsFolder()) {
      out.Files.push_back(std::move(entry));
      continue;
    }
    const uint32_t child = tree.Add(index, entry->name(), *entry->Identity());
    entry->Walked(child);
    out.Files.push_back(std::move(entry));
    // By its name, whether or not it can be opened.
    const std::string path = tree.folder(child).path;
    if (utils::Error e = Recognise(path, out)) return e;
    // As deep as a path can name: no deeper than a walk by paths would go.
    if (path.size() >= PATH_MAX) {
      tree.SetUnlisted(child, PathError("open", path, ENAMETOOLONG));
      continue;
    }
    if (utils::Error e = Walk(tree, child, out)) return e;
  }
  return utils::Error();
}

}  // namespace

SamplesFolderTree::SamplesFolderTree(utils::File root, std::string path,
                                     const utils::FileIdentity& identity)
    : root_(std::move(root)) {
  folders_.push_back({std::move(path), identity});
  nodes_.push_back(Node{kRoot, false, {}, {}});
}

uint32_t SamplesFolderTree::Add(uint32_t parent, const std::string& name,
                                const utils::FileIdentity& identity) {
  std::lock_guard lock(mu_);
  folders_.push_back({JoinPath(folders_[parent].path, name), identity});
  nodes_.push_back(Node{parent, false, {}, {}});
  return static_cast<uint32_t>(folders_.size() - 1);
}

void SamplesFolderTree::SetUnlisted(uint32_t index, utils::Error why) {
  std::lock_guard lock(mu_);
  nodes_[index].unlisted = std::move(why);
}

utils::Error SamplesFolderTree::Unlisted(uint32_t index) const {
  std::lock_guard lock(mu_);
  return nodes_[index].unlisted;
}

utils::Result<utils::File> SamplesFolderTree::Duplicate(uint32_t index) {
  std::lock_guard lock(mu_);
  auto fd = OpenLocked(index);
  if (!fd.ok()) return fd.error();
  utils::File copy(::fcntl(*fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.is_open()) return PathError("open", folders_[index].path, errno);
  return copy;
}

utils::Error SamplesFolderTree::Enter(uint32_t index) {
  std::lock_guard lock(mu_);
  if (nodes_[index].unlisted) return nodes_[index].unlisted;
  auto fd = OpenLocked(index);
  return fd.ok() ? utils::Error() : fd.error();
}

utils::Result<utils::File> SamplesFolderTree::OpenIn(uint32_t index, const std::string& name,
                                                     int flags) {
  std::lock_guard lock(mu_);
  auto folder = OpenLocked(index);
  if (!folder.ok()) return folder.error();
  const int fd = OpenAt(*folder, name.c_str(), flags);
  if (fd < 0) return PathError("open", JoinPath(folders_[index].path, name), errno);
  return utils::File(fd);
}

void SamplesFolderTree::Forget() {
  std::lock_guard lock(mu_);
  for (const auto& [index, file] : held_) nodes_[index].held = false;
  held_.clear();
}

utils::Result<int> SamplesFolderTree::OpenLocked(uint32_t index) {
  if (index == kRoot) return root_.fd();
  // The folders between it and the nearest one held, it first.
  way_.clear();
  uint32_t at = index;
  while (at != kRoot && !nodes_[at].held) {
    if (nodes_[at].failed) return nodes_[at].failed;
    way_.push_back(at);
    at = nodes_[at].parent;
  }
  // What is held below that one lies on another branch.
  while (!held_.empty() && held_.back().first != at) {
    nodes_[held_.back().first].held = false;
    held_.pop_back();
  }
  int parent = held_.empty() ? root_.fd() : held_.back().second.fd();
  for (auto it = way_.rbegin(); it != way_.rend(); ++it) {
    const SamplesFolder& folder = folders_[*it];
    const int fd =
        OpenAt(parent, LastPathElement(folder.path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    utils::Error why;
    struct stat st {};
    if (fd < 0) {
      why = PathError("open", folder.path, errno);
    } else if (::fstat(fd, &st) != 0) {
      why = PathError("stat", folder.path, errno);
    } else if (utils::FileIdentity::OfStat(st) != folder.identity) {
      why = utils::NewError(folder.path + " is no longer the folder that was listed");
    }
    if (why) {
      if (fd >= 0) ::close(fd);
      nodes_[*it].failed = utils::MakeError<FolderNotReadError>(folder.path, why.Message());
      return nodes_[*it].failed;
    }
    held_.emplace_back(*it, utils::File(fd));
    nodes_[*it].held = true;
    if (held_.size() > kHeldFolders) {
      nodes_[held_.front().first].held = false;
      held_.pop_front();
    }
    parent = fd;
  }
  return parent;
}

utils::Error ListSamplesFolder(utils::File root, const std::string& path,
                               const utils::FileIdentity& identity, SamplesReader& out) {
  auto tree = std::make_shared<SamplesFolderTree>(std::move(root), path, identity);
  out.folder_tree_ = tree;
  out.Files.push_back(SamplesDirFile::OfSet(tree.get(), identity));
  if (identity.kind() != utils::FileIdentity::Kind::kFolder) return utils::Error();
  if (utils::Error e = Recognise(path, out)) return e;
  utils::Error e = Walk(*tree, SamplesFolderTree::kRoot, out);
  tree->Forget();
  return e;
}

}  // namespace backup::jsondata
