#include "backup/import_inputs.h"

#include <filesystem>
#include <system_error>

#include "backup/jsondata/reader.h"

namespace backup {
namespace {

const char kDataset[] = "--dataset";

utils::ReadPaths FileDataset(const std::string& dataset) {
  auto path = jsondata::DatasetPath(dataset);
  if (!path.ok() || path->empty()) return {};
  return {{{kDataset, *path}}, {}};
}

utils::ReadPaths SampleSet(const std::string& path) {
  namespace fs = std::filesystem;
  utils::ReadPaths inputs = {{{kDataset, path}}, {}};
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return inputs;
  inputs.folders.push_back({kDataset, path});
  // The folder's reader walks it without following linked folders and opens
  // every other entry.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      inputs.folders.push_back({"the sample folder", it->path().string()});
    } else {
      inputs.files.push_back({"the sample file", it->path().string()});
    }
  }
  return inputs;
}

}  // namespace

utils::ReadPaths JsonImportInputs(const std::string& format, const std::string& dataset) {
  if (format == "lines" || format == "list") return FileDataset(dataset);
  if (format == "sample") return SampleSet(dataset);
  return {};
}

utils::ReadPaths CsvImportInputs(const std::string& dataset) { return FileDataset(dataset); }

}  // namespace backup
