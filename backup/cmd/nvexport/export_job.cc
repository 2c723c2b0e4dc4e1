/*
 * Builds the export job for one bucket. It checks the format, makes the source from settings
 * holding a new REST client, finds the bucket in the source's listing, and plans a single-bucket
 * transfer with an uncompressed filter into a JSON sink. Each step returns its error at once. The
 * sink is created last, so a bad format, an unreachable cluster or a missing bucket fails before
 * the output path is touched.
 */
#include "backup/cmd/nvexport/export_job.h"

#include "backup/plan/bucket_mapping.h"
#include "backup/plan/compression_filter.h"

namespace nvexport {

using backup::utils::Error;

Error BucketDoesNotExist(const std::string& bucket) {
  return backup::utils::NewError("Bucket `" + bucket + "` does not exist");
}

backup::utils::Result<std::unique_ptr<ExportJob>> NorvelleToJsonTransferable(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const std::string& path, const std::string& format,
    const std::string& include_key, const std::string& cacert_file, int64_t threads,
    std::shared_ptr<const backup::utils::TlsClientConfig> tls,
    const backup::value::BackupConfig& config, const SourceFactory& make_source) {
  // The format is checked before any network request or file access, so "LINES" or "sample" fails
  // at once.
  if (Error e = backup::jsondata::CheckJsonSinkFormat(format)) return e;

  ClusterSourceSettings settings;
  settings.rest = std::make_shared<backup::norvelle::RestClient>(host, username, password, tls);
  settings.cacert_file = cacert_file;
  settings.host = host;
  settings.username = username;
  settings.password = password;
  settings.threads = threads;
  // This is true only when a TLS config is given and it skips verification; a null tls gives
  // false.
  settings.no_ssl_verify = tls && tls->insecure_skip_verify;
  auto source = make_source(settings);
  if (!source.ok()) return source.error();

  auto buckets = (*source)->ListBuckets();
  if (!buckets.ok()) return buckets.error();
  auto found = buckets->find(bucket);
  // A name absent from the listing fails here with the bucket named in the message.
  if (found == buckets->end()) return BucketDoesNotExist(bucket);

  // The mapping holds only the found bucket, passed on with its listed name and value.
  auto mappings = backup::plan::ClonedBucketMapping({{found->first, found->second}});
  auto compression = std::make_shared<backup::plan::CompressionFilter>();
  compression->Name = "compression";
  compression->Policy = backup::plan::kUncompressed;
  // The plan gets exactly one filter, with policy kUncompressed.
  auto plan = backup::plan::CreatePlan(config, mappings, {compression});
  if (!plan.ok()) return plan.error();

  auto sink = backup::jsondata::CreateJsonSink(path, format, include_key);
  if (!sink.ok()) return sink.error();
  return std::make_unique<ExportJob>("Exporting json", std::move(*source), std::move(*sink),
                                     std::move(*plan));
}

}  // namespace nvexport
