/*
 * Builds the document reader for the lines or list format from the file and counts this importer
 * holds.
 */
#include "backup/jsondata/importer.h"

#include "backup/jsondata/lines_reader.h"
#include "backup/jsondata/list_reader.h"

namespace backup::jsondata {

std::unique_ptr<JSONReaderBase> JsonFileImporter::DocsReader() {
  if (format_ == Format::kLines) {
    // Moving file_ leaves it null, so any later reader gets no file.
    return std::make_unique<LinesReader>(std::move(file_), limit_docs_, skip_docs_);
  }
  return std::make_unique<ListReader>(std::move(file_), limit_docs_, skip_docs_);
}

}  // namespace backup::jsondata
