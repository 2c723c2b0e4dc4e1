/*
 * Builds the `nvexport json` job. It checks the format, makes the read-ahead, the trusted roots
 * and the REST client, and has the factory build the source. It then finds the bucket in the
 * source's list and builds the plan. The JSON sink comes last, so an error at any earlier step
 * returns before the output path is opened. The same read-ahead goes to both the source settings
 * and the sink.
 */
#include "backup/export_job.h"

#include "backup/job_plan.h"
#include "backup/jsondata/json_sink.h"
#include "backup/norvelle/norvelle_source.h"

namespace backup {

utils::Result<std::shared_ptr<plan::Source>> ClusterSource(const ClusterSourceSettings& settings) {
  // The NorvelleSource is converted to its plan::Source base so that it matches the factory's
  // result type.
  return std::shared_ptr<plan::Source>(std::make_shared<norvelle::NorvelleSource>(
      settings.rest, settings.roots, settings.host, settings.username, settings.password,
      settings.threads, settings.no_ssl_verify, settings.read_ahead));
}

utils::Error BucketDoesNotExist(const std::string& bucket) {
  return utils::NewError("Bucket `" + bucket + "` does not exist");
}

utils::Result<std::unique_ptr<Transferable>> NorvelleToJsonTransferable(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const std::string& path, const std::string& format,
    const std::string& include_key, int64_t threads, RestTlsConfig tls_config,
    const value::BackupConfig& config, const SourceFactory& make_source) {
  if (utils::Error e = jsondata::CheckJsonSinkFormat(format)) return e;

  const utils::ReadAhead read_ahead = utils::ReadAhead::WithCapacity(kExportReadAheadBytes);
  ClusterSourceSettings settings;
  settings.read_ahead = read_ahead;
  // A null tls_config means the defaults, and then no_ssl_verify stays false.
  settings.no_ssl_verify = tls_config && tls_config->insecure_skip_verify;
  // The roots are read here and no_ssl_verify is set above because tls_config is moved into the
  // REST client below. After that move neither could read it.
  auto roots = norvelle::TrustedRoots::Of(tls_config.get());
  if (!roots.ok()) return roots.error();
  settings.roots = std::move(*roots);
  settings.rest =
      std::make_shared<norvelle::RestClient>(host, username, password, std::move(tls_config));
  settings.host = host;
  settings.username = username;
  settings.password = password;
  settings.threads = threads;
  auto source = make_source(settings);
  if (!source.ok()) return source.error();

  auto buckets = (*source)->ListBuckets();
  if (!buckets.ok()) return buckets.error();
  auto found = buckets->find(bucket);
  // A name the source lists no UUID for, such as a memcached bucket, also ends up here.
  if (found == buckets->end()) return BucketDoesNotExist(bucket);

  // found->first and found->second give the plan the bucket name and its UUID.
  auto pln = BucketPlan(config, found->first, found->second);
  if (!pln.ok()) return pln.error();

  auto sink = jsondata::CreateJsonSink(path, format, include_key, read_ahead);
  if (!sink.ok()) return sink.error();
  return std::make_unique<Transferable>("Exporting json", std::move(*source), std::move(*sink),
                                        std::move(*pln));
}

}  // namespace backup
