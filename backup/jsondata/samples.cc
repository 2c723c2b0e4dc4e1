/*
 * Lists a sample set opened as a zip archive or a folder, and decides by path prefix which entries
 * are documents and which are design documents. For an archive, ListZip walks the entries once and
 * wraps each in a SamplesZipFile that shares one SamplesArchive. Directories named docs or
 * design_docs are noted as they appear. Entry reads lock the archive's mutex, and Close sets its
 * handle to null. A folder is walked by ListSamplesFolder through the descriptor opened here. When
 * neither directory is found, the whole set counts as documents: "/" for an archive, the set's
 * path for a folder.
 */
#include "backup/jsondata/samples.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "backup/jsondata/input_file.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

namespace {
const std::string kSlash = "/";
}

// The open archive, shared by its entries. libzip's handle is not
// thread-safe, so reads take the lock.
struct SamplesArchive {
  // Taken by every entry read and by Close.
  std::mutex mu;
  // Null once closed; reads then fail with "archive is closed".
  zip_t* zip = nullptr;
  std::string path;
  ~SamplesArchive() {
    // Discards an archive that was never closed, such as one whose listing failed midway, without
    // writing anything back.
    if (zip != nullptr) zip_discard(zip);
  }
};

namespace {

std::string ZipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

class SamplesZipFile : public SamplesFile {
 public:
  SamplesZipFile(std::shared_ptr<SamplesArchive> archive, zip_uint64_t index, std::string name)
      : archive_(std::move(archive)), index_(index), name_(std::move(name)) {}

  // In an archive, a directory entry is one whose name ends in "/".
  bool IsDir() const override { return !name_.empty() && name_.back() == '/'; }
  std::string Path() const override { return name_; }
  const std::string& Seperator() const override { return kSlash; }

  utils::Result<std::string> ReadFile(size_t max) const override {
    std::lock_guard lock(archive_->mu);
    if (archive_->zip == nullptr) return utils::NewError("zip: archive is closed");
    // The size the archive declares is not trusted: the content grows as it
    // inflates, and inflating stops past the limit.
    zip_file_t* f = zip_fopen_index(archive_->zip, index_, 0);
    if (f == nullptr) return utils::NewError("zip: " + ZipErrorText(zip_get_error(archive_->zip)));
    std::string content;
    // Reads in 64 KiB chunks, and the check comes before appending, so content never exceeds max.
    // With max 100000, a second chunk of 65536 bytes makes 131072, which fails and is reported as
    // read.
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        // The error text is taken before zip_fclose frees the file that holds it.
        std::string why = ZipErrorText(zip_file_get_error(f));
        zip_fclose(f);
        return utils::NewError("zip: " + why);
      }
      if (n == 0) break;
      if (content.size() + static_cast<size_t>(n) > max) {
        uint64_t read = content.size() + static_cast<size_t>(n);
        zip_fclose(f);
        return utils::MakeError<RecordTooLargeError>("entry " + name_, read, max, true);
      }
      content.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    return content;
  }

 private:
  std::shared_ptr<SamplesArchive> archive_;
  zip_uint64_t index_;
  std::string name_;
};

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  // ("a/", "b") and ("a", "b") both give "a/b"; an empty dir gives "/b".
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string LastPathElement(const std::string& path) {
  // A path without a slash is returned whole; a trailing slash gives an empty string, which
  // ListZip avoids by cutting the slash off first.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

SamplesReader::~SamplesReader() = default;

utils::Error SamplesReader::Close() {
  // Closing twice, or a folder set, returns no error. After a failed zip_close the handle is
  // discarded and set to null, so later reads and closes see a closed archive.
  if (!archive_) return {};
  std::lock_guard lock(archive_->mu);
  if (archive_->zip == nullptr) return {};
  int rc = zip_close(archive_->zip);
  if (rc != 0) {
    std::string why = ZipErrorText(zip_get_error(archive_->zip));
    zip_discard(archive_->zip);
    archive_->zip = nullptr;
    return utils::NewError("zip: " + why);
  }
  archive_->zip = nullptr;
  return {};
}

utils::Error SamplesReader::NoteDirectory(const std::string& name, const std::string& path,
                                          const char* bundle) {
  // Only the exact last names docs and design_docs count. A second one of either kind is an error
  // even at another depth.
  const bool docs = name == "docs";
  if (!docs && name != "design_docs") return utils::Error();
  bool& has = docs ? HasDocsPath : HasDDocsPath;
  if (has) {
    return utils::NewError(std::string("Samples ") + bundle + " may only contain one " + name +
                           " directory");
  }
  has = true;
  (docs ? DocsPath : DDocsPath) = path;
  return utils::Error();
}

bool SamplesReader::InDocs(const SamplesFile& file) const {
  return InDocsPath(file.Path(), file.Seperator());
}

bool SamplesReader::InDDocs(const SamplesFile& file) const { return InDDocsPath(file.Path()); }

bool SamplesReader::ReadsNewFile(const std::string& folder, const std::string& name) const {
  // The joined path is tested with "/" as the separator; for example, folder "s/docs" and name
  // "x.json" give "s/docs/x.json".
  const std::string path = JoinPath(folder, name);
  return InDocsPath(path, kSlash) || InDDocsPath(path);
}

// A plain prefix test: in a folder, a sibling whose name merely begins with
// the directory's name counts too.
bool SamplesReader::InDocsPath(const std::string& path, const std::string& separator) const {
  if (!HasDocsPath) return false;
  // A DocsPath equal to the separator, such as the "/" set for an archive that has neither
  // directory, takes every entry.
  if (DocsPath == separator) return true;
  return path.rfind(DocsPath, 0) == 0;
}

bool SamplesReader::InDDocsPath(const std::string& path) const {
  // There is no whole-set case here: only a noted design-documents directory counts.
  return HasDDocsPath && path.rfind(DDocsPath, 0) == 0;
}

namespace {

// Reads the archive from the descriptor `file` holds, which the archive then
// owns.
utils::Result<zip_t*> OpenArchive(InputFile& file) {
  int code = 0;
  zip_t* zip = zip_fdopen(file.fd(), ZIP_RDONLY, &code);
  if (zip != nullptr) {
    // The descriptor is released to libzip only once the archive has opened; on failure, file
    // still owns it.
    file.Release();
    return zip;
  }
  if (code == ZIP_ER_NOZIP) return utils::NewError("zip: not a valid zip file");
  zip_error_t error;
  // Any other code is turned into text through a temporary zip_error_t, which is freed before
  // returning.
  zip_error_init_with_code(&error, code);
  std::string why = ZipErrorText(&error);
  zip_error_fini(&error);
  return utils::NewError("open " + file.path() + ": " + why);
}

utils::Error ListZip(InputFile& file, SamplesReader& out,
                     std::shared_ptr<SamplesArchive>& archive) {
  auto opened = OpenArchive(file);
  if (!opened.ok()) return opened.error();
  zip_t* zip = *opened;
  // Made only after the archive opens; each entry holds it through its shared pointer.
  archive = std::make_shared<SamplesArchive>();
  archive->zip = zip;
  archive->path = file.path();
  zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // ZIP_FL_ENC_RAW gives each name as the bytes stored, without conversion.
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) return utils::NewError("zip: " + ZipErrorText(zip_get_error(zip)));
    auto entry = std::make_unique<SamplesZipFile>(archive, static_cast<zip_uint64_t>(i), raw);
    if (entry->IsDir()) {
      // The directory's path keeps its trailing "/".
      const std::string& name = entry->Path();
      // For example, "set/docs/" gives "docs".
      const std::string last = LastPathElement(name.substr(0, name.size() - 1));
      if (utils::Error e = out.NoteDirectory(last, name, "zip file")) return e;
    }
    // Every entry, directory or not, goes into Files in archive order.
    out.Files.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

// The test is case-sensitive, so a path ending in ".ZIP" is treated as a folder.
bool IsSampleArchive(const std::string& path) { return EndsWith(path, ".zip"); }

void SamplesReader::LogUnvisited() const {
  for (const auto& file : Files) {
    utils::Error why = file->Unlisted();
    // Archive entries never give an Unlisted reason, so only folder entries outside both
    // directories are logged here.
    if (why && !InDocs(*file) && !InDDocs(*file)) nvlog::Error(why);
  }
}

const std::vector<SamplesFolder>& SamplesReader::Folders() const {
  // The empty list is never destroyed, so the returned reference stays valid even at exit.
  static const std::vector<SamplesFolder>& none = *new std::vector<SamplesFolder>();
  return folder_tree_ ? folder_tree_->folders() : none;
}

utils::Result<std::unique_ptr<SamplesReader>> OpenSamplesReader(const std::string& path) {
  const bool archive = IsSampleArchive(path);
  // A folder is only walked: opening it must not wait, whatever the path names.
  auto file = InputFile::Open(path, archive ? InputFile::kBlocking : InputFile::kNonBlocking);
  if (!file.ok()) return file.error();
  std::unique_ptr<SamplesReader> reader(new SamplesReader());
  auto identity = (*file)->Identity();
  if (!identity.ok()) return identity.error();
  // The identity is recorded before listing, so it describes what the path named when it was
  // opened.
  reader->identity_ = *identity;
  if (archive) {
    if (utils::Error e = ListZip(**file, *reader, reader->archive_)) return e;
    // The bare "/" makes InDocsPath take every archive entry as a document.
    if (!reader->HasDocsPath && !reader->HasDDocsPath) {
      reader->HasDocsPath = true;
      reader->DocsPath = "/";
    }
    return reader;
  }
  // Everything of the set is read through this descriptor from now on.
  if (utils::Error e =
          ListSamplesFolder(utils::File((*file)->Release()), path, *identity, *reader)) {
    return e;
  }
  if (!reader->HasDocsPath && !reader->HasDDocsPath) {
    reader->HasDocsPath = true;
    reader->DocsPath = path;
  }
  return reader;
}

}  // namespace backup::jsondata
