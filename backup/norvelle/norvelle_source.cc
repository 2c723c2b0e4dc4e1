/*
 * NorvelleSource reads a cluster as a transfer's source. Settings, index definitions and views
 * come over REST, and partition positions and documents come over change-stream clients.
 * Restrictions stores the cluster version, and that version picks the credentials LatestSeqnos and
 * Data present, so it has to run before them. While Data streams, a poller thread copies the
 * client's counters into the bucket's record in stats_, under stats_mu_, the same lock Stats and
 * every other stats writer use.
 */
#include "backup/norvelle/norvelle_source.h"

#include "backup/norvelle/dcp_client.h"
#include "backup/norvelle/version_compare.h"
#include "backup/utils/atomic_bool.h"
#include "backup/utils/signal.h"
#include "backup/utils/thread.h"
#include "nvlog/nvlog.h"

namespace backup::norvelle {

using utils::Error;
using utils::Result;

namespace {

// The poller refreshes the counters every 200 ms unless it is woken earlier.
constexpr std::chrono::milliseconds kProgressPeriod{200};

}  // namespace

NorvelleSource::NorvelleSource(std::shared_ptr<RestClient> rest, Roots roots, std::string host,
                               std::string username, std::string password, int64_t threads,
                               bool skip_verify, utils::ReadAhead read_ahead)
    : rest_(std::move(rest)),
      roots_(std::move(roots)),
      host_(std::move(host)),
      username_(std::move(username)),
      password_(std::move(password)),
      threads_(threads),
      skip_verify_(skip_verify),
      read_ahead_(std::move(read_ahead)) {}

// try_emplace leaves an existing record untouched; a new bucket gets a default record, so Stats
// lists it before any data moves.
void NorvelleSource::EnsureRecord(const std::string& bucket) {
  std::lock_guard lock(stats_mu_);
  stats_.Buckets.try_emplace(bucket);
}

Result<std::shared_ptr<value::BucketSettings>> NorvelleSource::BucketConfig(
    const std::string& bucket, const std::string&) {
  // The record is created before the REST call, so a bucket appears in Stats even when reading its
  // settings fails.
  EnsureRecord(bucket);
  auto settings = rest_->GetBucketSettings(bucket);
  if (!settings.ok()) return settings.error();
  return std::make_shared<value::BucketSettings>(std::move(*settings));
}

Error NorvelleSource::ClusterComplete() {
  std::lock_guard lock(stats_mu_);
  stats_.Complete = true;
  return {};
}

Error NorvelleSource::ClusterConfig() { return {}; }

Result<std::vector<value::FullTextIndex>> NorvelleSource::FullText(const std::string& bucket,
                                                                   const std::string&) {
  EnsureRecord(bucket);
  return rest_->FullTextIndexes(bucket);
}

Result<std::shared_ptr<value::GSIIndexes>> NorvelleSource::GSI(const std::string& bucket,
                                                               const std::string&) {
  EnsureRecord(bucket);
  return rest_->GetGSI(bucket);
}

Result<std::map<std::string, std::string>> NorvelleSource::ListBuckets() {
  auto buckets = rest_->GetBucketsSettings();
  if (!buckets.ok()) return buckets.error();
  std::map<std::string, std::string> names;
  for (const auto& b : *buckets) {
    // Memcached buckets are left out, and a name seen twice keeps the UUID of its last entry.
    if (b.BucketType != "memcached") names[b.Name] = b.UUID;
  }
  return names;
}

Result<std::vector<value::ZQLQuery>> NorvelleSource::Query(const std::string&, const std::string&) {
  // This source never supplies query statements.
  return std::vector<value::ZQLQuery>{};
}

Result<std::shared_ptr<value::Restrictions>> NorvelleSource::Restrictions(const std::string& bucket,
                                                                          const std::string&) {
  // The settings are read before the version, so a missing bucket fails before nv_version_
  // changes. Each call overwrites the stored version.
  auto settings = rest_->GetBucketSettings(bucket);
  if (!settings.ok()) return settings.error();
  auto version = rest_->GetVersion();
  if (!version.ok()) return version.error();
  nvlog::Log("Transfering from Norvelle Server " + version->MinVersion);
  nv_version_ = version->MinVersion;
  auto restrictions = std::make_shared<value::Restrictions>();
  restrictions->ConflictResolution = settings->ConflictRes;
  restrictions->NorvelleVersion = std::make_shared<value::ServerVersion>(std::move(*version));
  return restrictions;
}

plan::ClusterStats NorvelleSource::Stats() {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

Result<std::vector<value::DDoc>> NorvelleSource::Views(const std::string& bucket,
                                                       const std::string&) {
  auto settings = rest_->GetBucketSettings(bucket);
  if (!settings.ok()) return settings.error();
  // Ephemeral buckets return no views without a REST call for them, and they get no record from
  // this step.
  if (settings->BucketType == "ephemeral") return std::vector<value::DDoc>{};
  EnsureRecord(bucket);
  return rest_->GetViews(bucket);
}

Result<std::pair<std::string, std::string>> NorvelleSource::DataServiceCredentialsCompat(
    const std::string& bucket) {
  // Dotted numbers, not text: "10.0.0" is newer than "5.0.0".
  if (CompareVersions(nv_version_, "5.0.0") >= 0) {
    return std::make_pair(username_, password_);
  }
  // Clusters below 5.0.0, including the initial "0.0.0", authenticate with the bucket's name and
  // bucket password.
  auto settings = rest_->GetBucketSettings(bucket);
  if (!settings.ok()) return settings.error();
  return std::make_pair(bucket, settings->Password);
}

Result<value::DataRanges> NorvelleSource::LatestSeqnos(const std::string& bucket,
                                                       const std::string&) {
  EnsureRecord(bucket);
  auto kv = rest_->KvHost();
  if (!kv.ok()) return kv.error();
  auto creds = DataServiceCredentialsCompat(bucket);
  if (!creds.ok()) return creds.error();

  DcpClientOptions options;
  options.host = *kv;
  options.username = creds->first;
  options.password = creds->second;
  options.bucket = bucket;
  options.roots = roots_;
  options.skip_verify = skip_verify_;
  options.threads = threads_;
  // Extended attributes are off, and no callbacks are passed, because this client only queries
  // positions.
  options.enable_xattrs = false;
  options.timings = timings_;
  auto client = DcpClient::Create(options, nullptr);
  if (!client.ok()) return client.error();
  // Closer closes the client on every return, including an error return from inside the loop
  // below.
  struct Closer {
    std::shared_ptr<DcpClient> c;
    ~Closer() { c->Close(); }
  } closer{*client};

  auto seqnos = (*client)->GetSequenceNumbers();
  if (!seqnos.ok()) return seqnos.error();
  value::DataRanges ranges;
  // Each partition gets one failover log shared by Last and Cur. Cur carries the high and purge
  // seqnos, and Last carries only the log. For example, a partition at high seqno 500 with purge
  // seqno 20 gets Cur Seqno 500 and Purge 20.
  for (const auto& [vb, positions] : *seqnos) {
    auto log = (*client)->GetFailoverLog(vb);
    if (!log.ok()) return log.error();
    auto shared_log = std::make_shared<value::FailoverLog>(std::move(*log));
    auto range = std::make_shared<value::VBDataRange>();
    range->Last = std::make_shared<value::LastPosition>();
    range->Last->Log = shared_log;
    range->Cur = std::make_shared<value::CurrentPosition>();
    range->Cur->Seqno = positions.HighSeqno;
    range->Cur->Purge = positions.PurgeSeqno;
    range->Cur->Log = shared_log;
    ranges[vb] = std::move(range);
  }
  return ranges;
}

Error NorvelleSource::Data(const std::string& bucket, const std::string&,
                           const value::DataRanges& ranges,
                           std::shared_ptr<plan::DataCallbacks> callbacks) {
  Error err = StreamData(bucket, ranges, callbacks);
  // The callbacks are closed on every path; a failed write to the output file fails a
  // stream that itself went well.
  Error close_err = callbacks ? callbacks->Close() : Error();
  // A stream error takes precedence; a close error is returned only when the stream itself
  // succeeded.
  if (!err && close_err) return close_err;
  return err;
}

Error NorvelleSource::StreamData(const std::string& bucket, const value::DataRanges& ranges,
                                 const std::shared_ptr<plan::DataCallbacks>& callbacks) {
  EnsureRecord(bucket);
  {
    // The estimate sums Cur minus Last over ranges with both positions and Cur ahead. For example,
    // Last 10 and Cur 25 add 15, while a range where Cur is at or below Last adds 0, which avoids
    // unsigned wrap-around. The sum is added to the record's running total.
    uint64_t total = 0;
    for (const auto& [vb, range] : ranges) {
      if (range && range->Cur && range->Last && range->Cur->Seqno > range->Last->Seqno) {
        total += range->Cur->Seqno - range->Last->Seqno;
      }
    }
    std::lock_guard lock(stats_mu_);
    stats_.Buckets[bucket].EstTotal += total;
  }
  auto kv = rest_->KvHost();
  if (!kv.ok()) return kv.error();
  auto creds = DataServiceCredentialsCompat(bucket);
  if (!creds.ok()) return creds.error();

  DcpClientOptions options;
  options.host = *kv;
  options.username = creds->first;
  options.password = creds->second;
  options.bucket = bucket;
  options.roots = roots_;
  options.skip_verify = skip_verify_;
  options.threads = threads_;
  options.enable_xattrs = enable_xattrs_;
  options.timings = timings_;
  options.read_ahead = read_ahead_;
  auto made = DcpClient::Create(options, callbacks);
  // A client that cannot be created marks the record complete before the error is returned.
  if (!made.ok()) {
    std::lock_guard lock(stats_mu_);
    stats_.Buckets[bucket].Complete = true;
    return made.error();
  }
  std::shared_ptr<DcpClient> client = *made;

  utils::AtomicBool done(false);
  utils::Signal wake;  // ends the poller's sleep as soon as the streams have finished
  // The lambda refers to this frame's locals by reference, so the thread has to be joined before
  // the function returns. On each pass it copies done into Complete, so the pass after streaming
  // ends records the final counters and the next pass exits.
  utils::Thread poller("progress-poller", [&] {
    for (;;) {
      {
        std::lock_guard lock(stats_mu_);
        plan::BucketStats& record = stats_.Buckets[bucket];
        if (record.Complete) return;
        record.ItemsReceived = client->ItemsReceived();
        record.BytesRecieved = client->BytesReceived();
        record.EstRecieved = client->EstReceived();
        record.Complete = done.Load();
      }
      wake.WaitFor(kProgressPeriod);
    }
  });

  for (const auto& [vb, range] : ranges) client->StreamRequest(vb, range, true);
  // Wait returns once the requested streams end, or with the first error they report.
  Error err = client->Wait();

  // done is stored before the wake, so the poller's woken pass sees it and marks the record
  // complete.
  done.Store(true);
  wake.Close();
  poller.Join();
  client->Close();
  return err;
}

}  // namespace backup::norvelle
