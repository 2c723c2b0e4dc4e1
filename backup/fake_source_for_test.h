/*
 * Implements plan::Source for the tests. ListBuckets answers from a settable map or fails with
 * list_error. Data streams docs to the plan's callbacks, and the other methods return empty
 * answers. Every method but Stats appends its name and arguments to calls, so a test can check
 * which steps the plan ran and in which order.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/plan/source.h"

namespace backup {

// A stand-in for the cluster source: a bucket list, a few documents to stream
// and a record of what the plan asked for. Called by the plan on its one thread.
class FakeSource final : public plan::Source {
 public:
  struct Doc {
    std::string key;
    std::string value;
    // 0 sends the value as it is. A test sets plan::kDatatypeSnappy for a value it has compressed.
    uint8_t datatype = 0;
  };

  // Bucket name to UUID, so the export test expects "travel" to arrive at the plan as "uuid-1".
  std::map<std::string, std::string> buckets = {{"travel", "uuid-1"}, {"other", "uuid-2"}};
  // When set, ListBuckets returns it in place of the map, after still recording the call.
  utils::Error list_error;
  std::vector<Doc> docs;
  std::vector<std::string> calls;

  utils::Result<std::shared_ptr<value::BucketSettings>> BucketConfig(
      const std::string& b, const std::string& u) override {
    calls.push_back("bucket_config " + b + " " + u);
    return std::make_shared<value::BucketSettings>();
  }
  utils::Error ClusterComplete() override {
    calls.push_back("cluster_complete");
    return {};
  }
  utils::Error ClusterConfig() override {
    calls.push_back("cluster_config");
    return {};
  }
  utils::Error Data(const std::string& b, const std::string& u, const value::DataRanges& ranges,
                    std::shared_ptr<plan::DataCallbacks> cb) override {
    // ranges.size() comes from the plan. LatestSeqnos below returns one range, which gives the
    // test's "data travel uuid-1 1".
    calls.push_back("data " + b + " " + u + " " + std::to_string(ranges.size()));
    // Seqnos run 1, 2, 3… in the order of docs. Each doc goes out as a mutation and then a
    // deletion of the same key with the same seqno.
    uint64_t seqno = 0;
    for (const auto& d : docs) {
      ++seqno;
      utils::Error e =
          cb->Mutation(seqno, 1, 99, 0x02000006, 0, 0, d.datatype, 3, d.key, d.value, {});
      // On the first failed mutation, Close is still called before the error goes back, and the
      // docs after it are not sent.
      if (e) {
        cb->Close();
        return e;
      }
      cb->Deletion(seqno, 1, 99, 0, 0, 0, 3, d.key, "");
    }
    // As the cluster source does: with a clean stream, the writer's close decides.
    return cb->Close();
  }
  utils::Result<std::vector<value::FullTextIndex>> FullText(const std::string& b,
                                                            const std::string&) override {
    calls.push_back("full_text " + b);
    return std::vector<value::FullTextIndex>{};
  }
  utils::Result<std::shared_ptr<value::GSIIndexes>> GSI(const std::string& b,
                                                        const std::string&) override {
    calls.push_back("gsi " + b);
    // Returns a null pointer, not an empty set. The export test's expected calls never include
    // "gsi".
    return std::shared_ptr<value::GSIIndexes>();
  }
  utils::Result<value::DataRanges> LatestSeqnos(const std::string& b, const std::string&) override {
    calls.push_back("latest_seqnos " + b);
    value::DataRanges ranges;
    // A single range under index 3, so Data sees ranges.size() equal to 1.
    ranges[3] = std::make_shared<value::VBDataRange>();
    return ranges;
  }
  utils::Result<std::map<std::string, std::string>> ListBuckets() override {
    calls.push_back("list_buckets");
    if (list_error) return list_error;
    return buckets;
  }
  utils::Result<std::vector<value::ZQLQuery>> Query(const std::string& b,
                                                    const std::string&) override {
    calls.push_back("query " + b);
    return std::vector<value::ZQLQuery>{};
  }
  utils::Result<std::shared_ptr<value::Restrictions>> Restrictions(const std::string& b,
                                                                   const std::string&) override {
    calls.push_back("restrictions " + b);
    return std::make_shared<value::Restrictions>();
  }
  plan::ClusterStats Stats() override {
    plan::ClusterStats s;
    // Reports the cluster side as complete, so a job's Stats().Complete can hold in the tests.
    s.Complete = true;
    return s;
  }
  utils::Result<std::vector<value::DDoc>> Views(const std::string& b, const std::string&) override {
    calls.push_back("views " + b);
    return std::vector<value::DDoc>{};
  }
};

}  // namespace backup
