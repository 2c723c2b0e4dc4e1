/*
 * A scripted plan Source for tests: two buckets by default, an injectable listing error, a
 * document list that Data streams, and a log of calls. Most methods append a line naming the call
 * and its bucket to `calls` and return an empty or default value. Tests can therefore check which
 * calls the plan made and in what order. Data numbers the documents from 1 and sends each one as a
 * mutation followed by a deletion. It finishes by returning the callbacks' Close result.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/plan/source.h"

namespace nvexport::fakes {

using backup::utils::Error;
using backup::utils::Result;

struct Doc {
  std::string key;
  std::string value;
  uint8_t datatype = 0;
};

// A stand-in for the cluster source: a bucket list, a few documents to stream
// and a record of what the plan asked for.
class FakeSource final : public backup::plan::Source {
 public:
  // This map is the ListBuckets result; tests may replace or clear it to make a bucket missing.
  std::map<std::string, std::string> buckets = {{"travel", "uuid-1"}, {"other", "uuid-2"}};
  // When set, ListBuckets returns this error instead of the map.
  Error list_error;
  std::vector<Doc> docs;
  // One line per logged call, for example "data travel u 1" for a Data call on bucket travel with
  // one range.
  std::vector<std::string> calls;

  Result<std::shared_ptr<backup::value::BucketSettings>> BucketConfig(
      const std::string& b, const std::string& u) override {
    calls.push_back("bucket_config " + b + " " + u);
    return std::make_shared<backup::value::BucketSettings>();
  }
  Error ClusterComplete() override {
    calls.push_back("cluster_complete");
    return {};
  }
  Error ClusterConfig() override {
    calls.push_back("cluster_config");
    return {};
  }
  Error Data(const std::string& b, const std::string& u, const backup::value::DataRanges& ranges,
             std::shared_ptr<backup::plan::DataCallbacks> cb) override {
    calls.push_back("data " + b + " " + u + " " + std::to_string(ranges.size()));
    uint64_t seqno = 0;
    for (const auto& d : docs) {
      ++seqno;
      // Apart from seqno, key, value and datatype, every document is sent with the same fixed
      // arguments. A failed mutation closes the callbacks but returns the mutation's error, not
      // Close's.
      Error e = cb->Mutation(seqno, 1, 99, 0x02000006, 0, 0, d.datatype, 3, d.key, d.value);
      if (e) {
        cb->Close();
        return e;
      }
      // The deletion reuses the mutation's seqno and an empty value, and its result is ignored.
      cb->Deletion(seqno, 1, 99, 0, 0, 0, 3, d.key, "");
    }
    // As the cluster source does: with a clean stream, the writer's close decides.
    return cb->Close();
  }
  Result<std::vector<backup::value::FullTextIndex>> FullText(const std::string& b,
                                                             const std::string&) override {
    calls.push_back("full_text " + b);
    return std::vector<backup::value::FullTextIndex>{};
  }
  Result<std::shared_ptr<backup::value::GSIIndexes>> GSI(const std::string& b,
                                                         const std::string&) override {
    calls.push_back("gsi " + b);
    // This returns a null GSIIndexes pointer, not an empty object.
    return std::shared_ptr<backup::value::GSIIndexes>();
  }
  Result<backup::value::DataRanges> LatestSeqnos(const std::string& b,
                                                 const std::string&) override {
    calls.push_back("latest_seqnos " + b);
    backup::value::DataRanges ranges;
    // A single range, at key 3, so the data line always ends in 1.
    ranges[3] = std::make_shared<backup::value::VBDataRange>();
    return ranges;
  }
  Result<std::map<std::string, std::string>> ListBuckets() override {
    calls.push_back("list_buckets");
    if (list_error) return list_error;
    return buckets;
  }
  Result<std::vector<backup::value::ZQLQuery>> Query(const std::string& b,
                                                     const std::string&) override {
    calls.push_back("query " + b);
    return std::vector<backup::value::ZQLQuery>{};
  }
  Result<std::shared_ptr<backup::value::Restrictions>> Restrictions(const std::string& b,
                                                                    const std::string&) override {
    calls.push_back("restrictions " + b);
    return std::make_shared<backup::value::Restrictions>();
  }
  // Not logged; it always reports the cluster as complete.
  backup::plan::ClusterStats Stats() override {
    backup::plan::ClusterStats s;
    s.Complete = true;
    return s;
  }
  Result<std::vector<backup::value::DDoc>> Views(const std::string& b,
                                                 const std::string&) override {
    calls.push_back("views " + b);
    return std::vector<backup::value::DDoc>{};
  }
};

}  // namespace nvexport::fakes
