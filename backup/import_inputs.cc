#include "backup/import_inputs.h"

#include <algorithm>
#include <memory>

#include "backup/jsondata/dataset_address.h"
#include "backup/jsondata/samples.h"
#include "backup/utils/url.h"

namespace backup {
namespace {

const char kDataset[] = "--dataset";
const char kSample[] = "sample";

utils::ReadPaths FileDataset(const std::string& dataset) {
  utils::ReadPaths inputs;
  auto add = [&inputs](const std::string& path) {
    if (path.empty()) return;
    auto same = [&path](const utils::NamedPath& p) { return p.path == path; };
    if (std::none_of(inputs.files.begin(), inputs.files.end(), same)) {
      inputs.files.push_back({kDataset, path});
    }
  };
  add(dataset);
  const std::string opened = jsondata::PathAfterScheme(dataset);
  add(opened);
  auto decoded = utils::PathUnescape(opened);
  if (decoded.ok()) add(*decoded);
  return inputs;
}

utils::ReadPaths SampleSet(const std::string& path) {
  utils::ReadPaths inputs = {{{kDataset, path}}, {}, {}};
  if (path.empty() || jsondata::IsSampleArchive(path)) return inputs;
  // The reader's own listing, without its complaints: it lists the set again,
  // and says them then.
  auto listed = jsondata::OpenSamplesReader(path, jsondata::UnvisitedPaths::kSilent);
  if (!listed.ok()) return inputs;
  std::shared_ptr<const jsondata::SamplesReader> listing = std::move(*listed);
  for (const auto& file : listing->Files) {
    if (!file->IsDir() && (listing->InDocs(*file) || listing->InDDocs(*file))) {
      inputs.files.push_back({"the sample file", file->Path()});
    }
  }
  for (const std::string& folder : listing->Folders) {
    inputs.folders.push_back({folder == path ? kDataset : "the sample folder", folder});
  }
  inputs.reads_new = [listing](const utils::NamedPath& folder, const std::string& name) {
    return listing->ReadsNewFile(folder.path, name);
  };
  return inputs;
}

}  // namespace

utils::Error CheckJsonImportDataset(const std::string& format, const std::string& dataset) {
  if (format == "lines" || format == "list") return jsondata::DatasetPath(dataset).error();
  if (format == kSample) return jsondata::CheckSampleSetExists(dataset);
  return {};
}

utils::Error CheckCsvImportDataset(const std::string& dataset) {
  return jsondata::DatasetPath(dataset).error();
}

utils::ReadPaths JsonImportInputs(const std::string& format, const std::string& dataset) {
  return format == kSample ? SampleSet(dataset) : FileDataset(dataset);
}

utils::ReadPaths CsvImportInputs(const std::string& dataset) { return FileDataset(dataset); }

}  // namespace backup
