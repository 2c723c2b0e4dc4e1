#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backup/norvelle/rest_client.h"
#include "backup/norvelle/trusted_roots.h"
#include "backup/plan/source.h"
#include "backup/transferable.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/result.h"
#include "backup/value/backup_config.h"

namespace backup {

// The export's read-ahead budget: the change-stream packets read ahead on every connection,
// queued for a change-stream worker, in its hands, or waiting in the file writer's queue,
// whatever the number of threads and nodes, and the large buffers kept for reuse within it.
// 64 MiB holds three documents of the largest size (20 MiB) at once, which keeps an export
// of them, each re-encoded with its key, near 100 MB beside what its connections hold
// themselves, while the file writer always finds a batch ready: it is the file writer's
// own queue bound and eight connections' flow-control windows.
inline constexpr std::size_t kExportReadAheadBytes = std::size_t{64} << 20;

// What the export's cluster source is built from: the REST client the job made
// and the settings its change-stream connections need.
struct ClusterSourceSettings {
  std::shared_ptr<norvelle::RestClient> rest;
  // The certificates of --cacert, read once, for the change-stream connections.
  norvelle::Roots roots;
  // What the change-stream connections read the documents ahead into.
  utils::ReadAhead read_ahead;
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
// (nullptr for the system's defaults). The job makes the export's read-ahead
// (kExportReadAheadBytes) and hands it to the source, whose connections take its
// shares, and to the sink, whose writer gives them back.
utils::Result<std::unique_ptr<Transferable>> NorvelleToJsonTransferable(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const std::string& path, const std::string& format,
    const std::string& include_key, int64_t threads, RestTlsConfig tls_config,
    const value::BackupConfig& config, const SourceFactory& make_source = ClusterSource);

}  // namespace backup
