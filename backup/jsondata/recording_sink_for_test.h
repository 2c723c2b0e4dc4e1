/*
 * Test double for the plan's data callbacks. It records each mutation's key, value, vbucket, flags
 * and datatype, counts closes, and raises flags for mutations that carry nonzero sequence, CAS,
 * expiry or lock fields or that arrive after a close. Deletions, expirations, failover logs and
 * snapshot markers are accepted and ignored. Tests set close_error or mutation_error to make Close
 * or Mutation fail, then read the results through Docs or ByKey.
 */
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backup/plan/data_callbacks.h"

namespace backup::jsondata::testing {

// Data callbacks that remember every mutation, for tests. Thread-safe.
class RecordingSink : public plan::DataCallbacks {
 public:
  struct Doc {
    std::string key;
    std::string value;
    uint16_t vbid;
    uint32_t flags;
    uint8_t datatype;
  };

  utils::Error Close() override {
    ++closes;
    return close_error;
  }
  utils::Error Deletion(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t, uint16_t,
                        std::string, std::string) override {
    return {};
  }
  utils::Error Expiration(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t, uint16_t,
                          std::string, std::string) override {
    return {};
  }
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value) override {
    // Any nonzero sequence, revision, CAS, expiry or lock time raises the flag, and it stays
    // raised because nothing here clears it.
    if (seqno || revseqno || cas || expiry || locktime) bad_fields = true;
    if (closes.load() != 0) mutation_after_close = true;
    std::lock_guard lock(mu_);
    docs_.push_back({std::move(key), std::move(value), vbid, flags, datatype});
    return mutation_error;
  }
  utils::Error PersistFailoverLog(uint16_t, const value::FailoverLog&) override { return {}; }
  utils::Error SnapshotMarker(uint64_t, uint64_t, uint16_t) override { return {}; }

  std::vector<Doc> Docs() const {
    std::lock_guard lock(mu_);
    return docs_;
  }
  // Key to value; keys must be distinct.
  std::map<std::string, std::string> ByKey() const {
    std::map<std::string, std::string> out;
    // On a repeated key the value recorded later wins, since map assignment overwrites the earlier
    // entry.
    for (const auto& d : Docs()) out[d.key] = d.value;
    return out;
  }

  std::atomic<int> closes{0};
  std::atomic<bool> bad_fields{false};
  std::atomic<bool> mutation_after_close{false};
  utils::Error close_error;
  utils::Error mutation_error;

 private:
  mutable std::mutex mu_;
  std::vector<Doc> docs_;
};

}  // namespace backup::jsondata::testing
