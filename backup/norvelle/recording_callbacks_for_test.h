/*
 * Test-only data callbacks that record what a change-stream client delivers. Every callback and
 * every accessor takes the one mutex `mu_`. Callbacks append to per-kind lists or bump counters.
 * Accessors hand back copies, so a test can read them while streams are still writing. The two
 * public error fields let a test choose what Close and Mutation answer; all the other callbacks
 * always succeed.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backup/plan/data_callbacks.h"

namespace backup::norvelle::testutil {

// Data callbacks that record what a change-stream client hands them; safe for the
// concurrent calls of several stream connections. Test code only.
class RecordingCallbacks final : public plan::DataCallbacks {
 public:
  struct Doc {
    std::string key, value;
    uint64_t seqno = 0;
    uint32_t flags = 0, expiry = 0;
    uint8_t datatype = 0;
    uint16_t vb = 0;
  };

  // A default-constructed Error means success. The callbacks read these two fields under the lock,
  // but the test writes them directly, so set them before handing the callbacks to a stream.
  utils::Error close_error;     // what Close returns
  utils::Error mutation_error;  // what Mutation returns

  utils::Error Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return close_error;
  }
  utils::Error Deletion(uint64_t seqno, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t,
                        uint16_t vb, std::string key, std::string) override {
    std::lock_guard lock(mu_);
    // Deletions and expirations keep only the key, the sequence number and the partition; the
    // value, flags, expiry and datatype stay empty or zero.
    deletions_.push_back({std::move(key), "", seqno, 0, 0, 0, vb});
    return {};
  }
  utils::Error Expiration(uint64_t seqno, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t,
                          uint16_t vb, std::string key, std::string) override {
    std::lock_guard lock(mu_);
    expirations_.push_back({std::move(key), "", seqno, 0, 0, 0, vb});
    return {};
  }
  utils::Error Mutation(uint64_t seqno, uint64_t, uint64_t, uint32_t flags, uint32_t expiry,
                        uint32_t, uint8_t datatype, uint16_t vb, std::string key,
                        std::string value) override {
    std::lock_guard lock(mu_);
    mutations_.push_back({std::move(key), std::move(value), seqno, flags, expiry, datatype, vb});
    return mutation_error;
  }
  utils::Error PersistFailoverLog(uint16_t vb, const value::FailoverLog& log) override {
    std::lock_guard lock(mu_);
    // Only the log's Size is kept, and a later log for the same partition replaces the earlier
    // one.
    logs_[vb] = log.Size;
    return {};
  }
  utils::Error SnapshotMarker(uint64_t, uint64_t, uint16_t) override {
    std::lock_guard lock(mu_);
    ++markers_;
    return {};
  }

  // Each accessor returns a copy taken under the lock, so the caller never iterates over a list
  // that a stream connection is still appending to.
  std::vector<Doc> Mutations() {
    std::lock_guard lock(mu_);
    return mutations_;
  }
  std::vector<Doc> Deletions() {
    std::lock_guard lock(mu_);
    return deletions_;
  }
  std::vector<Doc> Expirations() {
    std::lock_guard lock(mu_);
    return expirations_;
  }
  std::map<uint16_t, int64_t> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int Markers() {
    std::lock_guard lock(mu_);
    return markers_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::vector<Doc> mutations_, deletions_, expirations_;
  std::map<uint16_t, int64_t> logs_;
  int markers_ = 0;
  int closes_ = 0;
};

}  // namespace backup::norvelle::testutil
