#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/norvelle/trusted_roots.h"
#include "backup/norvelle/write_worker.h"
#include "backup/plan/data_callbacks.h"
#include "backup/utils/atomic_bool.h"
#include "backup/utils/error.h"
#include "backup/utils/result.h"

namespace backup::norvelle {

// The run's error after an overload or time-out was final: "Not all data was
// sent to Norvelle due to connectivity issues. ..."
utils::Error ConnectivityError();

// Callbacks is the write pool: the data callbacks of one bucket that the cluster
// sink hands out. It owns one Worker (with its own KV agent) per loader thread;
// a document goes to the worker its partition hash picks (vbid modulo the
// worker count), so every write of one key goes through one worker, and keeps its
// budget share until its write is finished. Any number of loader threads may call
// the callbacks at once. Close drains and closes
// every worker and returns the last permanent write error; afterwards every
// operation answers plan::SinkClosedError(). The first permanent write error
// stops its worker and is the pool's give-up (WatchGiveUp): the run has failed,
// and the source need hand on nothing more. The destructor closes a pool that
// was not closed, so no worker thread outlives it.
class Callbacks final : public plan::DataCallbacks {
 public:
  ~Callbacks() override;

  utils::Error Close() override;
  utils::Error Deletion(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                        std::string value) override;
  utils::Error Expiration(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                          uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                          std::string value) override;
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value,
                        utils::ReadAheadBudget::Share share) override;
  utils::Error PersistFailoverLog(uint16_t vbid, const value::FailoverLog& log) override;
  utils::Error SnapshotMarker(uint64_t start, uint64_t end, uint16_t vbid) override;
  void WatchGiveUp(std::function<void()> gave_up) override;

  int64_t NumWorkers() const { return num_wkrs_; }

 private:
  friend utils::Result<std::shared_ptr<Callbacks>> CreateCallbacks(
      const std::string&, const std::string&, const std::string&, const std::string&, const Roots&,
      WorkerOpMode, int64_t, const WritePoolSettings&);
  Callbacks() = default;
  utils::Error Write(bool deleted, uint64_t revseqno, uint64_t cas, uint32_t flags, uint32_t expiry,
                     uint8_t datatype, uint16_t vbid, std::string key, std::string value,
                     utils::ReadAheadBudget::Share share);
  void HandleError(const utils::Error& err);
  void CloseWorkers();

  std::vector<std::shared_ptr<Worker>> wkrs_;
  int64_t num_wkrs_ = 0;
  utils::AtomicBool closed_;
  std::mutex close_mu_;  // one Close at a time
  std::mutex err_mu_;
  utils::Error err_;
  // Told at the first permanent write error; called under watch_mu_, so that a
  // replaced watch is never called once WatchGiveUp returned.
  std::mutex watch_mu_;
  std::function<void()> give_up_watch_;
  bool gave_up_ = false;  // guarded by watch_mu_
};

// Builds the pool: `workers` workers, each with its own agent connected to the
// data service at `host` ("norvelle://h:p" or "norvelles://h:p"). The first
// worker that cannot be created fails the whole pool; the workers created before
// it are closed first. A pool needs at least one worker.
utils::Result<std::shared_ptr<Callbacks>> CreateCallbacks(
    const std::string& host, const std::string& username, const std::string& password,
    const std::string& bucket, const Roots& roots, WorkerOpMode mode, int64_t workers,
    const WritePoolSettings& settings = WritePoolSettings());

}  // namespace backup::norvelle
