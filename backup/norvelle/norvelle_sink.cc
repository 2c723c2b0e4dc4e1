/*
 * NorvelleSink applies a transfer's steps to a target cluster, almost all through the shared REST
 * client. Restrictions checks the source's conflict resolution against the target bucket and
 * records the cluster version. That version decides which credentials DataServiceCredentials gives
 * to GetDataCallbacks and Query, so Restrictions has to run first. Until it does, nv_version_
 * stays "0.0.0", which compares below "5.0.0" and selects the bucket's own name and password.
 * BucketConfig creates or edits the bucket, and the index and view steps are passed straight to
 * the REST client.
 */
#include "backup/norvelle/norvelle_sink.h"

#include "backup/norvelle/query_runner.h"
#include "backup/norvelle/version_compare.h"
#include "nvlog/nvlog.h"

namespace backup::norvelle {

using utils::Error;

// use_set_del wins whatever the other arguments are, and only the exact string "lww" picks the
// last-write-wins modes; "seqno", an empty string or anything else falls to the plain meta modes.
// Example: (false, "lww", true) gives kMetaLastWriteWinsSkipConflictResolution.
WorkerOpMode NorvelleSink::ChooseMode(bool use_set_del, const std::string& conflict_res,
                                      bool skip_conflict_resolution) {
  if (use_set_del) return WorkerOpMode::kSetDel;
  if (conflict_res == "lww") {
    return skip_conflict_resolution ? WorkerOpMode::kMetaLastWriteWinsSkipConflictResolution
                                    : WorkerOpMode::kMetaLastWriteWins;
  }
  return skip_conflict_resolution ? WorkerOpMode::kMetaSkipConflictResolution : WorkerOpMode::kMeta;
}

Error NorvelleSink::Restrictions(const std::string& bucket, const std::string&,
                                 std::shared_ptr<value::Restrictions> restrictions) {
  // The check runs only when it is not disabled, restrictions is non-null, the source is not
  // "accept_all", and both skip_conflict_resolution and use_set_del are false. With the settings'
  // defaults (both true) it never runs.
  const bool check = !s_.disable_conf_res_restrict && restrictions &&
                     restrictions->ConflictResolution != "accept_all" &&
                     !s_.skip_conflict_resolution && !s_.use_set_del;
  if (check) {
    // The target's settings are read only when checking, so a missing bucket fails here only in
    // that case.
    auto target = s_.rest->GetBucketSettings(bucket);
    if (!target.ok()) return target.error();
    // An exact string comparison: a "seqno" source against an "lww" bucket returns
    // ConflictResolutionError naming both values.
    if (restrictions->ConflictResolution != target->ConflictRes) {
      return utils::MakeError<ConflictResolutionError>(restrictions->ConflictResolution, bucket,
                                                       target->ConflictRes);
    }
  }
  // The version is learnt on every path: the data-service credentials depend on it.
  auto version = s_.rest->GetVersion();
  if (!version.ok()) return version.error();
  // For a node reporting "7.1.3-1234" the tests expect "7.1.3" here.
  nv_version_ = version->MinVersion;
  nvlog::Log("Transfering to Norvelle Server %s", nv_version_);
  return Error();
}

Error NorvelleSink::BucketConfig(const std::string& bucket, const std::string&, bool allowCreate,
                                 std::shared_ptr<value::BucketSettings> settings) {
  // A null settings pointer is logged and treated as success, and nothing is sent.
  if (!settings) {
    nvlog::Log("Unable to restore bucket settings, none exist");
    return Error();
  }
  auto current = s_.rest->GetBucketSettings(bucket);
  if (!current.ok()) {
    // Only a BucketNotFoundError with allowCreate set leads to creation; every other error, and a
    // missing bucket without allowCreate, is returned.
    if (current.error().As<BucketNotFoundError>() && allowCreate) {
      nvlog::Log("Bucket does not exist, creating one with the specified settings");
      return s_.rest->CreateBucket(bucket, *settings);
    }
    return current.error();
  }
  // Equal settings mean no request is sent; the tests show RAMQuota is not part of this
  // comparison.
  if (current->Equal(*settings)) return Error();
  nvlog::Log("Editing bucket to conform with settings provided");
  // This overwrites the caller's shared settings object, so the edit keeps the bucket's current
  // password and RAM quota.
  settings->Password = current->Password;
  settings->RAMQuota = current->RAMQuota;
  return s_.rest->EditBucket(bucket, *settings);
}

Error NorvelleSink::FullText(const std::string&, const std::string&,
                             const std::vector<value::FullTextIndex>& indexes) {
  return s_.rest->PostFullTextIndexes(indexes);
}

Error NorvelleSink::GSI(const std::string& bucket, const std::string&,
                        std::shared_ptr<value::GSIIndexes> indexes) {
  return s_.rest->PostGSI(indexes, bucket);
}

Error NorvelleSink::Views(const std::string& bucket, const std::string&,
                          std::vector<value::DDoc>& ddocs) {
  return s_.rest->PutViews(bucket, ddocs);
}

utils::Result<NorvelleSink::Credentials> NorvelleSink::DataServiceCredentials(
    const std::string& bucket) const {
  // Compared as dotted numbers, so that "10.0.0" counts as newer than "5.0.0".
  if (CompareVersions(nv_version_, "5.0.0") >= 0) return Credentials{s_.username, s_.password};
  // Below 5.0.0 the bucket's name is the user, so the settings are fetched again on every call.
  auto settings = s_.rest->GetBucketSettings(bucket);
  if (!settings.ok()) return settings.error();
  return Credentials{bucket, settings->Password};
}

utils::Result<std::shared_ptr<plan::DataCallbacks>> NorvelleSink::GetDataCallbacks(
    const std::string& bucket, const std::string&) {
  // The settings supply ConflictRes for ChooseMode, and a missing bucket fails here first.
  auto settings = s_.rest->GetBucketSettings(bucket);
  if (!settings.ok()) return settings.error();
  auto host = s_.rest->KvHost();
  if (!host.ok()) return host.error();
  auto creds = DataServiceCredentials(bucket);
  if (!creds.ok()) return creds.error();
  WorkerOpMode mode =
      ChooseMode(s_.use_set_del, settings->ConflictRes, s_.skip_conflict_resolution);
  // A copy of the pool settings is made, so the TLS flag is added without changing s_ between
  // calls.
  WritePoolSettings pool = s_.pool;
  pool.tls_skip_verify = s_.tls_skip_verify;
  auto callbacks = CreateCallbacks(*host, creds->username, creds->password, bucket, s_.roots, mode,
                                   s_.threads, pool);
  if (!callbacks.ok()) return callbacks.error();
  return std::shared_ptr<plan::DataCallbacks>(std::move(*callbacks));
}

Error NorvelleSink::Query(const std::string& bucket, const std::string&,
                          const std::vector<value::ZQLQuery>& queries) {
  auto host = s_.rest->KvHost();
  if (!host.ok()) return host.error();
  auto creds = DataServiceCredentials(bucket);
  if (!creds.ok()) return creds.error();
  // A test-provided runner replaces the query-service runner. An empty statement list succeeds, as
  // the tests show.
  if (s_.query) {
    return s_.query(*host, bucket, creds->username, creds->password, s_.roots, queries);
  }
  return QueryWithTlsSkipVerify(*host, bucket, creds->username, creds->password, s_.roots, queries,
                                s_.tls_skip_verify);
}

}  // namespace backup::norvelle
