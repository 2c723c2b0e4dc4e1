#include "backup/jsondata/dataset.h"

#include <strings.h>

#include <cerrno>

#include "backup/jsondata/dataset_address.h"

namespace backup::jsondata {

utils::Result<std::unique_ptr<Dataset>> Dataset::OpenFile(const std::string& uri) {
  auto path = DatasetPath(uri);
  if (!path.ok()) return path.error();
  auto file = InputFile::Open(*path);
  if (!file.ok()) return file.error();
  auto identity = (*file)->Identity();
  if (!identity.ok()) return identity.error();
  if (identity->kind() == utils::FileIdentity::Kind::kFolder) {
    return PathError("read", *path, EISDIR);
  }
  std::unique_ptr<Dataset> dataset(new Dataset(*path, *identity));
  dataset->file_ = std::move(*file);
  return dataset;
}

utils::Result<std::unique_ptr<Dataset>> Dataset::OpenSampleSet(const std::string& path) {
  auto listing = OpenSamplesReader(path);
  if (!listing.ok()) {
    // The other formats take a file:// address, so one is easily given for a sample set
    // too, where it names a path that is not there; say so, and what the path would be.
    // A path that begins so but is there has opened above, as any path does.
    const bool file_scheme = path.size() >= 5 && ::strncasecmp(path.c_str(), "file:", 5) == 0;
    if (!file_scheme || listing.error().Message() != PathError("open", path, ENOENT).Message()) {
      return listing.error();
    }
    std::string meant = path.substr(5);
    if (meant.rfind("//", 0) == 0) meant.erase(0, 2);
    std::string why = " (a sample set is named by its plain path, not by a file: address";
    why += meant.empty() ? ")" : "; did you mean " + meant + "?)";
    return utils::WrapError(listing.error().Message() + why, listing.error());
  }
  std::unique_ptr<Dataset> dataset(new Dataset(path, (*listing)->identity()));
  dataset->samples_ = std::move(*listing);
  return dataset;
}

}  // namespace backup::jsondata
