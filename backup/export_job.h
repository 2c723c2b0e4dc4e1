#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backup/norvelle/rest_client.h"
#include "backup/norvelle/trusted_roots.h"
#include "backup/plan/source.h"
#include "backup/transferable.h"
#include "backup/utils/result.h"
#include "backup/value/backup_config.h"

namespace backup {

// What the export's cluster source is built from: the REST client the job made
// and the settings its change-stream connections need.
struct ClusterSourceSettings {
  std::shared_ptr<norvelle::RestClient> rest;
  // The certificates of --cacert, read once, for the change-stream connections.
  norvelle::Roots roots;
  std::string host;
  std::string username;
  std::string password;
  int64_t threads = 1;
  // --no-ssl-verify: the change-stream connections skip the server check too.
  bool no_ssl_verify = false;
};

// Builds the cluster source of an export; its ListBuckets answers bucket name
// to UUID without memcached buckets.
using SourceFactory =
    std::function<utils::Result<std::shared_ptr<plan::Source>>(const ClusterSourceSettings&)>;

// The source of the programs: the cluster itself (norvelle::NorvelleSource)
// over the job's REST client.
utils::Result<std::shared_ptr<plan::Source>> ClusterSource(const ClusterSourceSettings& settings);

// "Bucket `<name>` does not exist".
utils::Error BucketDoesNotExist(const std::string& bucket);

// Builds the job of `nvexport json`: the cluster source, the JSON file sink and
// the plan between them, under the name "Exporting json". The checks come first
// and the output file last, so a run that cannot export leaves an existing file
// untouched: the format, then the REST client and the source (from
// `make_source`), the source's bucket list (its error is returned as is) and
// the bucket in it, the plan with the one compression filter ("uncompressed"),
// and finally the sink, which creates or truncates `path`. `tls_config` is the
// run's TLS settings, the REST client's and the change-stream connections'
// (nullptr for the system's defaults).
utils::Result<std::unique_ptr<Transferable>> NorvelleToJsonTransferable(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const std::string& path, const std::string& format,
    const std::string& include_key, int64_t threads, RestTlsConfig tls_config,
    const value::BackupConfig& config, const SourceFactory& make_source = ClusterSource);

}  // namespace backup
