#include "backup/cmd/nvexport/transfer_settings.h"

namespace nvexport {

backup::value::BackupConfig ExportBackupConfig() {
  backup::value::BackupConfig config;
  config.DisableClusterConfig = true;
  config.DisableGSIIndexes = true;
  config.AllowBucketCreation = true;
  return config;
}

}  // namespace nvexport
