#pragma once

#include <string>
#include <vector>

#include "backup/utils/file_overlap.h"

namespace backup {

// The files an import reads, named for the check that none of the run's
// outputs writes over them; nothing is opened. `nvimport json` in the "lines"
// and "list" formats and `nvimport csv` read the file of their file://
// dataset; a sample set is its zip archive, or its folder with every file in
// it (a file reached through a symbolic link counts as the link's target, as
// the reader opens it) and every folder the reader walks, where a new file
// would be read too. A dataset that names no file gives nothing. A sample
// folder is walked on each call.
utils::ReadPaths JsonImportInputs(const std::string& format, const std::string& dataset);
utils::ReadPaths CsvImportInputs(const std::string& dataset);

}  // namespace backup
