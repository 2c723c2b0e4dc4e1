#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backup/jsondata/dataset.h"
#include "backup/jsondata/import_budget.h"
#include "backup/norvelle/write_worker.h"
#include "backup/transferable.h"
#include "backup/utils/result.h"
#include "backup/value/backup_config.h"

namespace backup {

// Builds the job of `nvimport json`: the JSON source over `dataset` in `format`
// ("lines", "list" or "sample"; the dataset opened for it, OpenJsonImportDataset),
// a REST client of `host`, the cluster sink
// (plain sets and deletes, the conflict-resolution check as
// `disable_conf_res_restrict` says), the "uncompressed" compression filter and
// the plan for the one bucket, and the job's budget of `limits`, which bounds the
// documents read and not yet answered (the source pays each from it, and its write
// carries the share until it is answered). Contacts no cluster; a source that
// cannot be built is the error. `pool` and `limits` are shortened in tests.
utils::Result<std::unique_ptr<Transferable>> JsonToNorvelleTransferable(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, std::unique_ptr<jsondata::Dataset> dataset,
    const std::string& format, const std::string& generate_key, const std::string& errors_path,
    uint64_t limit_docs, uint64_t skip_docs, int64_t threads, bool disable_conf_res_restrict,
    RestTlsConfig tls_config, const value::BackupConfig& config,
    const norvelle::WritePoolSettings& pool = norvelle::WritePoolSettings(),
    const jsondata::ImportBudgetLimits& limits = jsondata::ImportBudgetLimits());

// The same for `nvimport csv`, with the CSV source over `dataset`
// (OpenCsvImportDataset).
utils::Result<std::unique_ptr<Transferable>> CsvToNorvelleTransferable(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, std::unique_ptr<jsondata::Dataset> dataset,
    const std::string& generate_key, char32_t field_separator, uint64_t limit_rows,
    uint64_t skip_rows, int64_t threads, bool disable_conf_res_restrict, bool infer_types,
    bool omit_empty, RestTlsConfig tls_config, const value::BackupConfig& config,
    const norvelle::WritePoolSettings& pool = norvelle::WritePoolSettings(),
    const jsondata::ImportBudgetLimits& limits = jsondata::ImportBudgetLimits());

}  // namespace backup
