#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/file.h"
#include "backup/utils/file_identity.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

class SamplesReader;

// A folder of a sample folder's listing: its path as the walk named it, and
// what it was when it was listed.
struct SamplesFolder {
  std::string path;
  utils::FileIdentity identity;
};

// A folder of a sample set that is not read when its files are: it cannot be
// opened any more, or it is no longer the folder that was listed (renamed
// away and another put in its place). Nothing beneath it is read either.
class FolderNotReadError : public utils::ErrorObject {
 public:
  FolderNotReadError(std::string folder, std::string why)
      : folder_(std::move(folder)), why_(std::move(why)) {}
  std::string Message() const override { return why_; }
  // The folder's path in the set.
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string why_;
};

// SamplesFolderTree is the folder side of a sample folder's listing: every
// folder the walk found, with what it was when listed and why, if so, it
// could not be opened or listed; and the descriptors that the listing and the
// reads go through. A folder is opened beneath its parent's descriptor, never
// through a symbolic link, and compared with what it was when listed: one
// that is no longer that folder is not read, and neither is anything beneath
// it (FolderNotReadError, kept for the rest of the run). The set's own
// descriptor is held for as long as the tree lives, and so is the chain of the
// folders opened last below it, at most kHeldFolders deep: files read in
// listing order are each opened from their own folder's descriptor, and each
// folder is opened once for the files of it read together. Built by the walk
// on one thread; then used from any thread, one call at a time.
class SamplesFolderTree {
 public:
  // The index of the set's own folder.
  static constexpr uint32_t kRoot = 0;
  // How many folders below the set's own are held open at most: the deepest
  // of the chain being read, so a deep tree costs no more descriptors than
  // this, and going back up past it opens the way again from the set.
  static constexpr size_t kHeldFolders = 32;

  // The set opened at `path` as `root`, which is `identity`: a folder, or the
  // one file a set that is no folder holds.
  SamplesFolderTree(utils::File root, std::string path, const utils::FileIdentity& identity);
  SamplesFolderTree(const SamplesFolderTree&) = delete;
  SamplesFolderTree& operator=(const SamplesFolderTree&) = delete;

  // In the order they were found, the set's own first.
  const std::vector<SamplesFolder>& folders() const { return folders_; }
  const SamplesFolder& folder(uint32_t index) const { return folders_[index]; }
  // The set's own descriptor.
  int root_fd() const { return root_.fd(); }

  // Adds the folder listed as `name` in folder `parent`, which was then
  // `identity`; its index.
  uint32_t Add(uint32_t parent, const std::string& name, const utils::FileIdentity& identity);
  // Notes why folder `index` could not be opened or listed.
  void SetUnlisted(uint32_t index, utils::Error why);
  // Why folder `index` could not be opened or listed; empty when it was.
  utils::Error Unlisted(uint32_t index) const;

  // A descriptor of its own for folder `index`, to list it, when it is still
  // the folder found; FolderNotReadError when not.
  utils::Result<utils::File> Duplicate(uint32_t index);
  // Whether folder `index` can be read as listed: why not when it could not
  // be listed or cannot be opened as it was (FolderNotReadError). Opens it
  // for the reads of its files.
  utils::Error Enter(uint32_t index);
  // Opens `name` in folder `index` with the open(2) `flags` (a symbolic link
  // is followed, as a user's path would be); the folder's error when it
  // cannot be read as listed.
  utils::Result<utils::File> OpenIn(uint32_t index, const std::string& name, int flags);
  // Closes the folders held below the set's own: the reads that follow open
  // each again, by name, and compare it, however long after the listing
  // they come.
  void Forget();

 private:
  struct Node {
    uint32_t parent;
    bool held = false;
    utils::Error unlisted;
    utils::Error failed;  // once it could not be opened as listed
  };

  // The descriptor of folder `index`, valid until the next call: held, or
  // opened from the nearest held folder on its way (or the set's own), each
  // compared with what it was when listed. With mu_ held.
  utils::Result<int> OpenLocked(uint32_t index);

  utils::File root_;
  std::vector<SamplesFolder> folders_;
  mutable std::mutex mu_;
  // Guarded by mu_ once the walk is over.
  std::vector<Node> nodes_;
  // The chain of folders held open, shallowest first.
  std::deque<std::pair<uint32_t, utils::File>> held_;
  std::vector<uint32_t> way_;
};

// Lists the sample folder opened at `path` as `root`, which is `identity`,
// into `out`: depth first, the set itself first, each folder's entries in
// ascending byte order of their names; symbolic links are listed but not
// followed. A folder named "docs" or "design_docs" is the documents or
// design-documents folder whether or not it can be opened. An entry that
// cannot be looked at, and a folder that cannot be opened or listed, is
// listed with why (SamplesFile::Unlisted). Errors: a second docs or
// design_docs folder.
utils::Error ListSamplesFolder(utils::File root, const std::string& path,
                               const utils::FileIdentity& identity, SamplesReader& out);

}  // namespace backup::jsondata
