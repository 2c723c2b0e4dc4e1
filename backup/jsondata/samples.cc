#include "backup/jsondata/samples.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "backup/jsondata/input_file.h"
#include "backup/utils/file.h"
#include "backup/utils/run_files.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

namespace {
const std::string kSlash = "/";
}

// The open archive, shared by its entries. libzip's handle is not
// thread-safe, so reads take the lock.
struct SamplesArchive {
  std::mutex mu;
  zip_t* zip = nullptr;
  std::string path;
  ~SamplesArchive() {
    if (zip != nullptr) zip_discard(zip);
  }
};

namespace {

std::string ZipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

class SamplesZipFile : public SamplesFile {
 public:
  SamplesZipFile(std::shared_ptr<SamplesArchive> archive, zip_uint64_t index, std::string name)
      : archive_(std::move(archive)), index_(index), name_(std::move(name)) {}

  bool IsDir() const override { return !name_.empty() && name_.back() == '/'; }
  const std::string& Path() const override { return name_; }
  const std::string& Seperator() const override { return kSlash; }

  utils::Result<std::string> ReadFile(size_t max) const override {
    std::lock_guard lock(archive_->mu);
    if (archive_->zip == nullptr) return utils::NewError("zip: archive is closed");
    // The size the archive declares is not trusted: the content grows as it
    // inflates, and inflating stops past the limit.
    zip_file_t* f = zip_fopen_index(archive_->zip, index_, 0);
    if (f == nullptr) return utils::NewError("zip: " + ZipErrorText(zip_get_error(archive_->zip)));
    std::string content;
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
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

// Opens `relative` ("docs/a.json") beneath the folder `root`, one name at a
// time: the folders on the way as the walk went into them, never through a
// symbolic link, and the last name with the open(2) `flags`. Errors name
// `path`, the entry's path in the set.
utils::Result<utils::File> OpenBeneath(int root, const std::string& relative, int flags,
                                       const std::string& path) {
  utils::File folder;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string name = relative.substr(start, last ? std::string::npos : slash - start);
    const int at = folder.is_open() ? folder.fd() : root;
    const int how = last ? flags : O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    int fd;
    do {
      fd = ::openat(at, name.c_str(), how | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return PathError("open", path, errno);
    if (last) return utils::File(fd);
    folder = utils::File(fd);
    start = slash + 1;
  }
}

// An entry of a sample folder: read through the set's folder as it was opened
// (`root`), by its path from there, so that the set the run checked is the
// set it reads, whatever is renamed or replaced above it while the run goes.
// The set's own path (an empty `relative`) is that descriptor itself.
class SamplesDirFile : public SamplesFile {
 public:
  SamplesDirFile(std::shared_ptr<const utils::File> root, std::string path, std::string relative,
                 bool is_dir, std::optional<utils::FileIdentity> identity)
      : root_(std::move(root)),
        path_(std::move(path)),
        relative_(std::move(relative)),
        is_dir_(is_dir),
        identity_(identity) {}

  bool IsDir() const override { return is_dir_; }
  const std::string& Path() const override { return path_; }
  const std::string& Seperator() const override { return kSlash; }
  std::optional<utils::FileIdentity> Identity() const override { return identity_; }

  utils::Result<std::string> ReadFile(size_t max) const override {
    // Opened without waiting, so a FIFO with no writer cannot hold the import
    // up; whatever it is, only a regular file is read.
    utils::File opened;
    if (!relative_.empty()) {
      auto file = OpenBeneath(root_->fd(), relative_, O_RDONLY | O_NONBLOCK, path_);
      if (!file.ok()) return file.error();
      opened = std::move(*file);
    }
    const int fd = opened.is_open() ? opened.fd() : root_->fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return PathError("stat", path_, errno);
    if (!S_ISREG(st.st_mode)) return utils::MakeError<NotRegularFileError>(path_);
    // Outputs were opened after the listing: one that is this file now is
    // never read back.
    if (utils::Error e = utils::RunFiles::Process().CheckInput({kSampleFile, path_}, fd)) return e;
    // From its start whoever read it before: the set's own descriptor may be
    // read more than once.
    std::string content;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(content.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("read", path_, errno);
      if (n == 0) return content;
      if (content.size() + static_cast<size_t>(n) > max) {
        return utils::MakeError<RecordTooLargeError>(
            "file " + path_, content.size() + static_cast<size_t>(n), max, true);
      }
      content.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::shared_ptr<const utils::File> root_;
  std::string path_;
  std::string relative_;
  bool is_dir_;
  std::optional<utils::FileIdentity> identity_;
};

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

std::string LastPathElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

SamplesReader::~SamplesReader() = default;

utils::Error SamplesReader::Close() {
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

bool SamplesReader::InDocs(const SamplesFile& file) const {
  return InDocsPath(file.Path(), file.Seperator());
}

bool SamplesReader::InDDocs(const SamplesFile& file) const { return InDDocsPath(file.Path()); }

bool SamplesReader::ReadsNewFile(const std::string& folder, const std::string& name) const {
  const std::string path = JoinPath(folder, name);
  return InDocsPath(path, kSlash) || InDDocsPath(path);
}

// A plain prefix test: in a folder, a sibling whose name merely begins with
// the directory's name counts too.
bool SamplesReader::InDocsPath(const std::string& path, const std::string& separator) const {
  if (!HasDocsPath) return false;
  if (DocsPath == separator) return true;
  return path.rfind(DocsPath, 0) == 0;
}

bool SamplesReader::InDDocsPath(const std::string& path) const {
  return HasDDocsPath && path.rfind(DDocsPath, 0) == 0;
}

namespace {

// Reads the archive from the descriptor `file` holds, which the archive then
// owns.
utils::Result<zip_t*> OpenArchive(InputFile& file) {
  int code = 0;
  zip_t* zip = zip_fdopen(file.fd(), ZIP_RDONLY, &code);
  if (zip != nullptr) {
    file.Release();
    return zip;
  }
  if (code == ZIP_ER_NOZIP) return utils::NewError("zip: not a valid zip file");
  zip_error_t error;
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
  archive = std::make_shared<SamplesArchive>();
  archive->zip = zip;
  archive->path = file.path();
  zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) return utils::NewError("zip: " + ZipErrorText(zip_get_error(zip)));
    auto entry = std::make_unique<SamplesZipFile>(archive, static_cast<zip_uint64_t>(i), raw);
    if (entry->IsDir()) {
      std::string last = LastPathElement(entry->Path().substr(0, entry->Path().size() - 1));
      if (last == "docs") {
        if (out.HasDocsPath) {
          return utils::NewError("Samples zip file may only contain one docs directory");
        }
        out.HasDocsPath = true;
        out.DocsPath = entry->Path();
      } else if (last == "design_docs") {
        if (out.HasDDocsPath) {
          return utils::NewError("Samples zip file may only contain one design_docs directory");
        }
        out.HasDDocsPath = true;
        out.DDocsPath = entry->Path();
      }
    }
    out.Files.push_back(std::move(entry));
  }
  return {};
}

// What the walk found in a folder, looked at through the folder's descriptor.
struct Found {
  std::string name;
  bool is_dir;                                  // a folder itself (a link to one is not walked)
  bool reads_dir;                               // a folder, or a link to one
  std::optional<utils::FileIdentity> identity;  // as a reader opens it, through links
};

// The entries of the open folder `folder`, in ascending byte order; nothing
// when it cannot be listed, with why in `out`'s Unvisited.
std::vector<Found> List(const utils::File& folder, const std::string& path, SamplesReader& out) {
  std::vector<Found> found;
  const int listed = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    out.Unvisited.push_back(PathError("open", path, errno));
    if (listed >= 0) ::close(listed);
    return found;
  }
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.Unvisited.push_back(PathError("lstat", JoinPath(path, name), errno));
      continue;
    }
    Found f{name, S_ISDIR(st.st_mode), S_ISDIR(st.st_mode), std::nullopt};
    struct stat target {};
    if (::fstatat(folder.fd(), name.c_str(), &target, 0) == 0) {
      f.reads_dir = S_ISDIR(target.st_mode);
      f.identity = utils::FileIdentity::OfStat(target);
    }
    found.push_back(std::move(f));
  }
  return found;
}

// Walks the open folder `folder` at `path` (`relative` beneath the set's
// folder `root`): depth first, each folder's entries in ascending byte
// order, symbolic links listed but not followed. A folder is closed before
// the walk goes into the next, so the walk holds two descriptors at most.
utils::Error Walk(const std::shared_ptr<const utils::File>& root, utils::File folder,
                  const std::string& path, const std::string& relative, SamplesReader& out) {
  if (auto identity = utils::FileIdentity::OfOpen(folder.fd())) {
    out.Folders.push_back({path, *identity});
  }
  std::string last = LastPathElement(WithoutTrailingSlash(path));
  if (last == "docs") {
    if (out.HasDocsPath)
      return utils::NewError("Samples folder may only contain one docs directory");
    out.HasDocsPath = true;
    out.DocsPath = WithoutTrailingSlash(path);
  } else if (last == "design_docs") {
    if (out.HasDDocsPath) {
      return utils::NewError("Samples folder may only contain one design_docs directory");
    }
    out.HasDDocsPath = true;
    out.DDocsPath = WithoutTrailingSlash(path);
  }
  const std::vector<Found> found = List(folder, path, out);
  folder.Close();
  for (const Found& f : found) {
    const std::string child = JoinPath(path, f.name);
    const std::string child_relative = relative.empty() ? f.name : relative + "/" + f.name;
    out.Files.push_back(
        std::make_unique<SamplesDirFile>(root, child, child_relative, f.reads_dir, f.identity));
    if (!f.is_dir) continue;
    // As deep as a path can name: no deeper than the walk by paths went.
    if (child.size() >= PATH_MAX) {
      out.Unvisited.push_back(PathError("open", child, ENAMETOOLONG));
      continue;
    }
    auto opened =
        OpenBeneath(root->fd(), child_relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, child);
    if (!opened.ok()) {
      out.Unvisited.push_back(opened.error());
      continue;
    }
    if (utils::Error e = Walk(root, std::move(*opened), child, child_relative, out)) return e;
  }
  return {};
}

}  // namespace

bool IsSampleArchive(const std::string& path) { return EndsWith(path, ".zip"); }

void SamplesReader::LogUnvisited() const {
  for (const utils::Error& e : Unvisited) nvlog::Error(e);
}

utils::Result<std::unique_ptr<SamplesReader>> OpenSamplesReader(const std::string& path) {
  const bool archive = IsSampleArchive(path);
  // A folder is only walked: opening it must not wait, whatever the path names.
  auto file = InputFile::Open(path, archive ? InputFile::kBlocking : InputFile::kNonBlocking);
  if (!file.ok()) return file.error();
  std::unique_ptr<SamplesReader> reader(new SamplesReader());
  auto identity = (*file)->Identity();
  if (!identity.ok()) return identity.error();
  reader->identity_ = *identity;
  if (archive) {
    if (utils::Error e = ListZip(**file, *reader, reader->archive_)) return e;
    if (!reader->HasDocsPath && !reader->HasDDocsPath) {
      reader->HasDocsPath = true;
      reader->DocsPath = "/";
    }
    return reader;
  }
  // Everything of the set is read through this descriptor from now on.
  auto root = std::make_shared<const utils::File>((*file)->Release());
  const bool is_dir = identity->kind() == utils::FileIdentity::Kind::kFolder;
  reader->Files.push_back(std::make_unique<SamplesDirFile>(root, path, "", is_dir, *identity));
  if (is_dir) {
    utils::File folder(::fcntl(root->fd(), F_DUPFD_CLOEXEC, 0));
    if (!folder.is_open()) return PathError("open", path, errno);
    if (utils::Error e = Walk(root, std::move(folder), path, "", *reader)) return e;
  }
  if (!reader->HasDocsPath && !reader->HasDDocsPath) {
    reader->HasDocsPath = true;
    reader->DocsPath = path;
  }
  return reader;
}

}  // namespace backup::jsondata
