/*
 * Opens the input and builds the import source for each format, then runs its data step.
 * OpenJsonDataset opens a file for lines and list and a sample set for sample. CreateJsonSource
 * takes that content out of the dataset into a JsonFileImporter or JsonSampleImporter and builds
 * the key function. Data reads through the importer's document reader with a Parallelizer, which
 * is also handed an optional errors file. ClusterComplete closes the importer.
 */
#include "backup/jsondata/json_source.h"

#include "backup/jsondata/json_line_callbacks.h"
#include "backup/jsondata/parallelizer.h"
#include "backup/jsondata/sample_importer.h"
#include "backup/plan/errors.h"

namespace backup::jsondata {

namespace {

const char kLines[] = "lines";
const char kList[] = "list";
const char kSample[] = "sample";

// The same text as the export's format check, so import and export refuse an unknown format with
// the same message.
utils::Error UnknownFormat(const std::string& format) {
  return utils::MakeError<InvalidJsonFormatError>("`" + format + "` is not a valid format type");
}

}  // namespace

utils::Result<std::unique_ptr<Dataset>> OpenJsonDataset(const std::string& format,
                                                        const std::string& address) {
  if (format == kLines || format == kList) return Dataset::OpenFile(address);
  if (format == kSample) return Dataset::OpenSampleSet(address);
  return UnknownFormat(format);
}

utils::Result<std::unique_ptr<JsonSource>> CreateJsonSource(
    std::unique_ptr<Dataset> dataset, const std::string& format, const std::string& key_expr,
    const std::string& bucket, const std::string& errors_path, uint64_t limit_docs,
    uint64_t skip_docs, int threads, utils::ReadAheadBudget* budget) {
  std::unique_ptr<JsonImporter> importer;
  if (format == kLines || format == kList) {
    std::unique_ptr<InputFile> file = dataset->TakeFile();
    // A null file, with nothing left to take from the dataset, gives DatasetReadError; so does a
    // missing sample listing below.
    if (!file) return DatasetReadError();
    importer = std::make_unique<JsonFileImporter>(
        format == kLines ? JsonFileImporter::Format::kLines : JsonFileImporter::Format::kList,
        std::move(file), limit_docs, skip_docs);
  } else if (format == kSample) {
    std::shared_ptr<SamplesReader> listing = dataset->TakeSamples();
    if (!listing) return DatasetReadError();
    listing->LogUnvisited();
    importer = std::make_unique<JsonSampleImporter>(dataset->path(), limit_docs, skip_docs,
                                                    std::move(listing));
  } else {
    return UnknownFormat(format);
  }
  KeyFunction generator;
  // Only the sample format may go without a key function, and only when no expression is given;
  // lines and list build one even from an empty expression.
  if (!key_expr.empty() || format != kSample) {
    auto made = MakeKeyFunction(key_expr);
    if (!made.ok()) {
      // Closed here on failure, because the source that would close it at the cluster-complete
      // step is never built.
      importer->Close();
      return made.error();
    }
    generator = std::move(*made);
  }
  return std::make_unique<JsonSource>(bucket, std::move(importer), errors_path,
                                      std::move(generator), threads, budget);
}

// Always returns success: the importer's Close gives no result to pass on.
utils::Error JsonSource::ClusterComplete() {
  complete_ = true;
  data_source_->Close();
  return {};
}

utils::Result<std::shared_ptr<value::Restrictions>> JsonSource::Restrictions(const std::string&,
                                                                             const std::string&) {
  auto r = std::make_shared<value::Restrictions>();
  r->ConflictResolution = "accept_all";
  return r;
}

utils::Error JsonSource::Data(const std::string&, const std::string&, const value::DataRanges&,
                              std::shared_ptr<plan::DataCallbacks> callbacks) {
  std::unique_ptr<JSONReaderBase> reader = data_source_->DocsReader();
  if (budget_ != nullptr) reader->set_budget(budget_);
  std::shared_ptr<JsonLineCallbacks> errors;
  if (!errors_path_.empty()) {
    // The errors file accepts any value, JSON or not, and gets no key field.
    auto created = CreateJsonLineCallbacks(errors_path_, "", true);
    if (!created.ok()) {
      // Nothing is read, but the step's callbacks are still closed.
      callbacks->Close();
      return created.error();
    }
    errors = std::move(*created);
  }
  Parallelizer parallelizer(threads_, reader.get(), key_generator_, callbacks, errors);
  utils::Error result = parallelizer.Execute();
  // Every document in the errors file already failed the step; an errors file
  // that did not take them all says more than that.
  utils::Error closed = errors ? errors->Close() : utils::Error();
  // A failed errors file replaces only a success or a TransferError; any other failure of the step
  // is returned as it is. For example, a TransferError with a failed errors file returns the
  // errors file's error.
  if (closed && (!result || result.Is(plan::TransferError()))) return closed;
  return result;
}

}  // namespace backup::jsondata
