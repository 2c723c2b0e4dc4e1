#include "backup/cmd/nvimport/run.h"

namespace nvimport {

int RunCsv(const CsvContext&) { return 0; }

int RunJson(const JsonContext&) { return 0; }

}  // namespace nvimport
