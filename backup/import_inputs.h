#pragma once

#include <string>

#include "backup/utils/error.h"
#include "backup/utils/file_overlap.h"

namespace backup {

// The dataset of an import checked as its reader will check it, with the
// reader's own error, so that a run can refuse it before it opens any output:
// the address of a "lines" or "list" JSON dataset and of a CSV dataset must
// be a file:// URI (jsondata::DatasetPath), a sample set must exist
// (jsondata::CheckSampleSetExists). A format the import does not know is the
// job's to refuse. Only looks.
utils::Error CheckJsonImportDataset(const std::string& format, const std::string& dataset);
utils::Error CheckCsvImportDataset(const std::string& dataset);

// The files an import reads, named for the check that none of the run's
// outputs writes over them; nothing is opened. The dataset of `nvimport csv`
// and of `nvimport json` in a format other than "sample" is compared in every
// form it could be taken for: its text as a path, the path the reader opens
// and that path with its escapes decoded. A sample set is its zip archive, or
// its folder with the files its reader reads (a file reached through a
// symbolic link counts as the link's target, as the reader opens it) and every
// folder the listing walks, where a new file is read when the reader would
// read it had it been there (jsondata::SamplesReader::ReadsNewFile). A sample
// folder is listed on each call.
utils::ReadPaths JsonImportInputs(const std::string& format, const std::string& dataset);
utils::ReadPaths CsvImportInputs(const std::string& dataset);

}  // namespace backup
