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
  const jsondata::SamplesReader* listing = dataset.samples();
  if (listing == nullptr) return inputs;
  for (const auto& file : listing->Files) {
    if (file->IsDir() || !(listing->InDocs(*file) || listing->InDDocs(*file))) continue;
    if (auto identity = file->Identity()) {
      inputs.opened.push_back({{jsondata::kSampleFile, file->Path()}, *identity});
    }
  }
  // The set's own folder is the one opened.
  for (const jsondata::SamplesFolder& folder : listing->Folders) {
    if (folder.path != dataset.path()) {
      inputs.opened.push_back({{"the sample folder", folder.path}, folder.identity});
    }
  }
  inputs.reads_new = [listing](const utils::NamedPath& folder, const std::string& name) {
    return listing->ReadsNewFile(folder.path, name);
  };
  return inputs;
}

}  // namespace backup
