#pragma once

#include <memory>
#include <string>

#include "backup/jsondata/dataset.h"
#include "backup/utils/file_overlap.h"
#include "backup/utils/result.h"

namespace backup {

// The dataset of `nvimport json` in `format` and of `nvimport csv`, opened as
// their readers read it (jsondata::OpenJsonDataset, jsondata::Dataset), with
// the readers' errors, so that a run opens its input before it opens any
// output. A format the JSON import does not know is refused before anything
// is opened.
utils::Result<std::unique_ptr<jsondata::Dataset>> OpenJsonImportDataset(const std::string& format,
                                                                        const std::string& dataset);
utils::Result<std::unique_ptr<jsondata::Dataset>> OpenCsvImportDataset(const std::string& dataset);

// What an import reads, named for the check that none of the run's outputs
// writes over it: the dataset as it was opened (its file, archive or folder,
// named --dataset with the path opened), and for a sample folder the files
// its reader reads as they were listed (a file reached through a symbolic
// link counts as the link's target, as the reader opens it; a link to
// nothing as what creating through it would make), looked up in the listing,
// which they hold, and the folders the listing found, where a new file is
// refused when the reader would read it had it been there
// (jsondata::SamplesReader::ReadsNewFile). Call it before the source takes
// the dataset.
utils::ReadPaths ImportInputs(const jsondata::Dataset& dataset);

}  // namespace backup
