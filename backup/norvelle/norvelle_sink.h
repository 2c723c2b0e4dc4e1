#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/norvelle/rest_client.h"
#include "backup/norvelle/trusted_roots.h"
#include "backup/norvelle/write_pool.h"
#include "backup/plan/sink.h"
#include "backup/value/data_range.h"
#include "backup/value/definitions.h"
#include "backup/value/restrictions.h"

namespace backup::norvelle {

// Runs a source's query-language statements against the target bucket: the
// data-service address, bucket, data-service credentials, the CA file's
// certificates and the statements, one after the other, the first failure
// ending the step.
using QueryRunner = std::function<utils::Error(
    const std::string& host, const std::string& bucket, const std::string& username,
    const std::string& password, const Roots& roots, const std::vector<value::ZQLQuery>& queries)>;

// "The data being transfered uses %s based conflict resolution, but the target
// bucket `%s` uses %s based conflict resolution".
class ConflictResolutionError final : public utils::ErrorObject {
 public:
  ConflictResolutionError(std::string source, std::string bucket, std::string target)
      : source(std::move(source)), bucket(std::move(bucket)), target(std::move(target)) {}
  std::string Message() const override {
    return "The data being transfered uses " + source +
           " based conflict resolution, but the target bucket `" + bucket + "` uses " + target +
           " based conflict resolution";
  }
  const std::string source;
  const std::string bucket;
  const std::string target;
};

// What the cluster sink is built from.
struct NorvelleSinkSettings {
  std::shared_ptr<RestClient> rest;
  Roots roots;       // the certificates of --cacert, or none
  std::string host;  // --cluster, kept for reference
  std::string username;
  std::string password;
  int64_t threads = 1;
  bool disable_conf_res_restrict = false;
  bool skip_conflict_resolution = true;
  bool use_set_del = true;
  // --no-ssl-verify also reaches the data service's connections.
  bool tls_skip_verify = false;
  // Replaces the index-statement runner (tests); empty: the query service's runner.
  QueryRunner query;
  WritePoolSettings pool;  // the write pool's limits and agent settings
};

// NorvelleSink is the import's sink: it checks the restrictions of the source's
// data and learns the cluster version, creates or edits the target bucket,
// restores views and index definitions through the REST client, runs query
// statements, keeps the data ranges, and hands out the write pool as the
// bucket's data callbacks. Owned by the transfer job; called from the plan's
// thread only. It owns only its data ranges; the pool it hands out is closed by
// the source's data step.
class NorvelleSink final : public plan::Sink {
 public:
  explicit NorvelleSink(NorvelleSinkSettings settings) : s_(std::move(settings)) {}

  utils::Error BucketConfig(const std::string& bucket, const std::string& uuid, bool allowCreate,
                            std::shared_ptr<value::BucketSettings> settings) override;
  utils::Error ClusterComplete() override { return {}; }
  utils::Error ClusterConfig(const std::any&) override { return {}; }
  utils::Error DataRange(const std::string&, const std::string&,
                         const value::DataRanges& ranges) override {
    data_range_ = ranges;
    return {};
  }
  utils::Error FullText(const std::string& bucket, const std::string& uuid,
                        const std::vector<value::FullTextIndex>& indexes) override;
  utils::Error GSI(const std::string& bucket, const std::string& uuid,
                   std::shared_ptr<value::GSIIndexes> indexes) override;
  utils::Result<std::shared_ptr<plan::DataCallbacks>> GetDataCallbacks(
      const std::string& bucket, const std::string& uuid) override;
  utils::Result<value::DataRanges> GetDataRange(const std::string&, const std::string&) override {
    return data_range_;
  }
  utils::Error Query(const std::string& bucket, const std::string& uuid,
                     const std::vector<value::ZQLQuery>& queries) override;
  utils::Error Restrictions(const std::string& bucket, const std::string& uuid,
                            std::shared_ptr<value::Restrictions> restrictions) override;
  utils::Error UpdatePlan(plan::Plan&) override { return {}; }
  utils::Error Views(const std::string& bucket, const std::string& uuid,
                     std::vector<value::DDoc>& ddocs) override;

  const value::NVVersion& nv_version() const { return nv_version_; }

  // The write mode for a target bucket's conflict resolution.
  static WorkerOpMode ChooseMode(bool use_set_del, const std::string& conflict_res,
                                 bool skip_conflict_resolution);

 private:
  struct Credentials {
    std::string username;
    std::string password;
  };
  utils::Result<Credentials> DataServiceCredentials(const std::string& bucket) const;

  NorvelleSinkSettings s_;
  value::DataRanges data_range_;
  value::NVVersion nv_version_ = "0.0.0";
};

}  // namespace backup::norvelle
