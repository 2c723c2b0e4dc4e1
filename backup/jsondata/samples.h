#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/jsondata/document_limit.h"
#include "backup/jsondata/samples_folder.h"
#include "backup/utils/file_identity.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// A path in a sample folder that is neither a regular file nor a directory (a
// FIFO, a socket, a device): it is never opened for reading.
class NotRegularFileError : public utils::ErrorObject {
 public:
  explicit NotRegularFileError(std::string path) : path_(std::move(path)) {}
  std::string Message() const override { return path_ + " is not a regular file"; }

 private:
  std::string path_;
};

// How a file of a sample folder is named where it meets an output of the run.
inline constexpr char kSampleFile[] = "the sample file";

// One entry of a sample set: a zip archive entry or a path in a folder.
// ReadFile reads the entry whole, but never more than `max` bytes of it: a
// longer one fails with RecordTooLargeError naming the entry, whatever size
// the archive declares. In a folder an entry is reached through the folder
// it was listed in, opened beneath the set the run opened and compared with
// what it was when listed, whatever its path names by then; only regular
// files are read (opened without waiting, checked on the open descriptor),
// anything else fails with NotRegularFileError, one in a folder that is no
// longer the one listed with FolderNotReadError, and one that is an output
// the run opened meanwhile with utils::SameFileError. Read on the plan's
// thread only.
class SamplesFile {
 public:
  virtual ~SamplesFile() = default;
  // Whether it is a folder (in a folder: or a link to one), as listed.
  virtual bool IsDir() const = 0;
  virtual std::string Path() const = 0;
  virtual utils::Result<std::string> ReadFile(size_t max = kMaxDocumentSize) const = 0;
  virtual const std::string& Seperator() const = 0;
  // What a folder's entry was when it was listed, through links as its
  // reader opens it (a link to nothing: what creating through it would
  // make); nothing for an archive's entry, or one that could not be looked
  // at.
  virtual std::optional<utils::FileIdentity> Identity() const { return std::nullopt; }
  // For a folder the listing went into: whether its files can be read as
  // they were listed, and why not (Unlisted, or FolderNotReadError); it is
  // opened for their reads. Nothing to say for anything else.
  virtual utils::Error Enter() const { return utils::Error(); }
  // Why the entry could not be looked at, or, a folder, opened and listed;
  // empty when it was (and always in an archive).
  virtual utils::Error Unlisted() const { return utils::Error(); }
};

// The listing of a sample set, made once: every entry in listing order and
// where its documents and design documents live, and what was opened for it
// (the archive or the folder). It keeps a zip archive open until Close, and a
// folder's descriptors for as long as it lives. Made on one thread and then
// used from the plan's thread.
class SamplesReader {
 public:
  ~SamplesReader();
  SamplesReader(const SamplesReader&) = delete;
  SamplesReader& operator=(const SamplesReader&) = delete;

  // Closes the zip archive (a folder has nothing to close).
  utils::Error Close();

  bool HasDocsPath = false;
  bool HasDDocsPath = false;
  std::string DocsPath;
  std::string DDocsPath;
  std::vector<std::unique_ptr<SamplesFile>> Files;

  // The folders a folder's listing found, the set's own first (none for a
  // zip archive).
  const std::vector<SamplesFolder>& Folders() const;

  // What the set's path named when it was opened: the archive, the folder
  // (or the one file a "folder" that is no folder holds).
  const utils::FileIdentity& identity() const { return *identity_; }
  // Logs at error level why each entry that the import does not read could
  // not be listed; those it reads fail the run when they are come to.
  void LogUnvisited() const;

  // Whether `file` lies in the documents / design-documents directory.
  bool InDocs(const SamplesFile& file) const;
  bool InDDocs(const SamplesFile& file) const;
  // Whether a file named `name` that appeared in `folder`, one of Folders,
  // would be read as a document or a design document by a fresh listing.
  bool ReadsNewFile(const std::string& folder, const std::string& name) const;

  // For the listing: notes the directory at `path`, whose last element is
  // `name`, as the documents or design-documents directory when its name
  // says so; a second of either ends the listing with an error naming the
  // kind of `bundle` ("zip file", "folder").
  utils::Error NoteDirectory(const std::string& name, const std::string& path, const char* bundle);

 private:
  friend utils::Result<std::unique_ptr<SamplesReader>> OpenSamplesReader(const std::string& path);
  friend utils::Error ListSamplesFolder(utils::File root, const std::string& path,
                                        const utils::FileIdentity& identity, SamplesReader& out);
  SamplesReader() = default;
  bool InDocsPath(const std::string& path, const std::string& separator) const;
  bool InDDocsPath(const std::string& path) const;
  std::shared_ptr<struct SamplesArchive> archive_;
  std::shared_ptr<SamplesFolderTree> folder_tree_;
  std::optional<utils::FileIdentity> identity_;
};

// Whether the sample set at `path` is a zip archive (its path ends in ".zip")
// rather than a folder.
bool IsSampleArchive(const std::string& path);

// Opens and lists a sample set: a zip archive (IsSampleArchive), read from
// the descriptor opened for it (a FIFO's opening waits for its writer), or a
// folder, opened without waiting and then walked and read through that
// descriptor, held open until the listing goes (so a folder renamed or
// replaced meanwhile is never read in its place; ListSamplesFolder). A set
// that cannot be opened is an error, as is one that is not there (rather than
// an empty set). A path in a folder that cannot be visited is listed with why
// (SamplesFile::Unlisted). Logs nothing.
utils::Result<std::unique_ptr<SamplesReader>> OpenSamplesReader(const std::string& path);

// The last element of a "/"-separated path.
std::string LastPathElement(const std::string& path);

// `name` in the folder at `dir`, with one "/" between them.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace backup::jsondata
