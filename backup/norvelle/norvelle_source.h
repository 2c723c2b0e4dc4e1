#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/norvelle/dcp_client.h"
#include "backup/norvelle/rest_client.h"
#include "backup/plan/source.h"
#include "backup/plan/stats.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/result.h"
#include "backup/value/restrictions.h"

namespace backup::norvelle {

// NorvelleSource is the cluster as the source of a transfer: settings and definitions over
// REST, partition positions and documents over change-stream connections (each of
// LatestSeqnos and Data opens its own DcpClient and closes it before returning; the
// documents are read ahead into the read-ahead its job handed it). Shares the REST client
// and the read-ahead; owns nothing else between calls.
//
// The plan calls its operations from one thread. During Data a progress-poller thread
// writes the bucket's progress record; Stats may be read from any thread.
class NorvelleSource final : public plan::Source {
 public:
  NorvelleSource(std::shared_ptr<RestClient> rest, Roots roots, std::string host,
                 std::string username, std::string password, int64_t threads,
                 bool skip_verify = false, utils::ReadAhead read_ahead = {});

  utils::Result<std::shared_ptr<value::BucketSettings>> BucketConfig(
      const std::string& bucket, const std::string& uuid) override;
  utils::Error ClusterComplete() override;
  utils::Error ClusterConfig() override;
  utils::Error Data(const std::string& bucket, const std::string& uuid,
                    const value::DataRanges& ranges,
                    std::shared_ptr<plan::DataCallbacks> callbacks) override;
  utils::Result<std::vector<value::FullTextIndex>> FullText(const std::string& bucket,
                                                            const std::string& uuid) override;
  utils::Result<std::shared_ptr<value::GSIIndexes>> GSI(const std::string& bucket,
                                                        const std::string& uuid) override;
  utils::Result<value::DataRanges> LatestSeqnos(const std::string& bucket,
                                                const std::string& uuid) override;
  utils::Result<std::map<std::string, std::string>> ListBuckets() override;
  utils::Result<std::vector<value::ZQLQuery>> Query(const std::string& bucket,
                                                    const std::string& uuid) override;
  utils::Result<std::shared_ptr<value::Restrictions>> Restrictions(
      const std::string& bucket, const std::string& uuid) override;
  plan::ClusterStats Stats() override;
  utils::Result<std::vector<value::DDoc>> Views(const std::string& bucket,
                                                const std::string& uuid) override;

  // The user name and password the change-stream connections present: the command
  // line's for a cluster of version 5.0.0 or later (compared as dotted numbers), else the
  // bucket's name and bucket password.
  utils::Result<std::pair<std::string, std::string>> DataServiceCredentialsCompat(
      const std::string& bucket);

  const value::NVVersion& NvVersion() const { return nv_version_; }
  // For tests: the change-stream clients' time limits (the export's by default).
  void SetDcpTimings(const DcpTimings& timings) { timings_ = timings; }

 private:
  void EnsureRecord(const std::string& bucket);
  utils::Error StreamData(const std::string& bucket, const value::DataRanges& ranges,
                          const std::shared_ptr<plan::DataCallbacks>& callbacks);

  std::shared_ptr<RestClient> rest_;
  Roots roots_;
  std::string host_;
  std::string username_;
  std::string password_;
  int64_t threads_;
  bool enable_xattrs_ = false;
  bool skip_verify_ = false;
  utils::ReadAhead read_ahead_;
  value::NVVersion nv_version_ = "0.0.0";
  DcpTimings timings_;
  std::mutex stats_mu_;
  plan::ClusterStats stats_;
};

}  // namespace backup::norvelle
