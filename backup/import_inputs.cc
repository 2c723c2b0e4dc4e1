#include "backup/import_inputs.h"

#include "backup/jsondata/json_source.h"

namespace backup {
namespace {

const char kDataset[] = "--dataset";

}  // namespace

utils::Result<std::unique_ptr<jsondata::Dataset>> OpenJsonImportDataset(
    const std::string& format, const std::string& dataset) {
  return jsondata::OpenJsonDataset(format, dataset);
}

utils::Result<std::unique_ptr<jsondata::Dataset>> OpenCsvImportDataset(const std::string& dataset) {
  return jsondata::Dataset::OpenFile(dataset);
}

utils::ReadPaths ImportInputs(const jsondata::Dataset& dataset) {
  utils::ReadPaths inputs;
  inputs.opened.push_back({{kDataset, dataset.path()}, dataset.identity()});
  std::shared_ptr<const jsondata::SamplesReader> listing = dataset.SharedSamples();
  if (!listing) return inputs;
  // The set's own folder is the one opened.
  for (const jsondata::SamplesFolder& folder : listing->Folders()) {
    if (folder.path != dataset.path()) {
      inputs.opened.push_back({{"the sample folder", folder.path}, folder.identity});
    }
  }
  // A set may list millions of files: they are looked up in the listing,
  // which the run holds for as long as it may compare, rather than copied.
  inputs.find = [listing](const utils::FileIdentity& file) -> std::optional<utils::NamedPath> {
    for (const auto& entry : listing->Files) {
      if (entry->IsDir() || entry->Identity() != file) continue;
      if (listing->InDocs(*entry) || listing->InDDocs(*entry)) {
        return utils::NamedPath{jsondata::kSampleFile, entry->Path()};
      }
    }
    return std::nullopt;
  };
  inputs.reads_new = [listing](const utils::NamedPath& folder, const std::string& name) {
    return listing->ReadsNewFile(folder.path, name);
  };
  return inputs;
}

}  // namespace backup
