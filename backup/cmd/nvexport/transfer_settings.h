#pragma once

#include "backup/value/backup_config.h"

namespace nvexport {

// The transfer switches of an export: no cluster configuration and no
// secondary indexes; everything else of the one bucket is asked for (the JSON
// file sink keeps only the documents), and no filter patterns or lists.
backup::value::BackupConfig ExportBackupConfig();

}  // namespace nvexport
