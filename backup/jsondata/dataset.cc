#include "backup/jsondata/dataset.h"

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
  if (!listing.ok()) return listing.error();
  std::unique_ptr<Dataset> dataset(new Dataset(path, (*listing)->identity()));
  dataset->samples_ = std::move(*listing);
  return dataset;
}

}  // namespace backup::jsondata
