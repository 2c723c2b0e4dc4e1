#pragma once

#include <string>

#include "backup/plan/plan.h"
#include "backup/utils/result.h"
#include "backup/value/backup_config.h"

namespace backup {

// The transfer switches both tools set: no cluster configuration and no
// secondary indexes, a missing bucket may be created, every other step on, and
// no bucket lists, collection lists or filter expressions.
value::BackupConfig ToolSwitches();

// The plan of every job of the two tools: `bucket` (with `uuid`, empty for
// none) mapped to itself, and the documents passing one compression filter
// ("compression", policy "uncompressed") on their way to the sink. Fails only
// for filter expressions in `config` that do not compile.
utils::Result<plan::Plan> BucketPlan(const value::BackupConfig& config, const std::string& bucket,
                                     const std::string& uuid);

}  // namespace backup
