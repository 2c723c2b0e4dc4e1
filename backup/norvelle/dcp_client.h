#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/norvelle/retry_policy.h"
#include "backup/norvelle/trusted_roots.h"
#include "backup/plan/data_callbacks.h"
#include "backup/utils/error.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/utils/result.h"
#include "backup/utils/timer_service.h"
#include "backup/value/data_range.h"
#include "backup/value/failover_log.h"
#include "nvkitcore/agent.h"
#include "nvkitcore/agent_dcp.h"

namespace backup::norvelle {

// The latest sequence numbers of one partition as its active copy reports them.
struct ServerSeqnos {
  uint64_t HighSeqno = 0;
  uint64_t PurgeSeqno = 0;
  friend bool operator==(const ServerSeqnos&, const ServerSeqnos&) = default;
};

// The partitions one server's statistics answer reports active ("vb_<n>" = "active"),
// with the sequence numbers of "vb_<n>:high_seqno" and "vb_<n>:purge_seqno" (0 when
// missing or not a number); every other entry is passed over.
std::map<uint16_t, ServerSeqnos> ActivePartitionSeqnos(
    const std::map<std::string, std::string>& stats);

// Counters of one change-stream agent; changed by atomic additions only, so a progress
// poller reads them while streams run. Field names keep the system's spelling.
struct DcpStats {
  std::atomic<uint64_t> itemsRecieved{0};
  std::atomic<uint64_t> bytesRecieved{0};
  std::atomic<uint64_t> estRecieved{0};
};

// "Not all data was backed up due to connectivity issues. ..." (a partition ran out of
// network retries or its stream request went unanswered).
const utils::Error& ErrConnectivity();
// "Unable to find the latest vbucket sequence numbers. ..."
const utils::Error& ErrSeqnosUnavailable();

// The server's failover log (newest first) as the transfer keeps it (oldest first),
// leaving out an entry whose seqno is lower than the one appended before it.
value::FailoverLog ConvertFailoverLog(const std::vector<nvkitcore::FailoverEntry>& entries);

// The time limits of a change-stream client. The defaults are the export's; tests
// shorten them.
struct DcpTimings {
  // A stream request left unanswered this long is a connectivity failure.
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(180);
  std::chrono::nanoseconds failover_log_timeout = std::chrono::seconds(60);
  // The no-op interval every connection asks its server for; a connection that receives
  // nothing for two intervals is closed and its streams reopen on a new one.
  std::chrono::seconds noop_interval = nvkitcore::kDcpNoopInterval;
  // Attempt n of reading the latest positions waits n times this for its answer.
  std::chrono::nanoseconds seqnos_attempt_step = std::chrono::seconds(5);
  // The pause before reopening a stream after its n-th failure in a row without progress:
  // the first back-off doubled n - 1 times, at most the cap. The defaults span about 15 s
  // over the five retries a partition has, enough for a node to restart.
  std::chrono::nanoseconds reopen_first_backoff = std::chrono::milliseconds(500);
  std::chrono::nanoseconds reopen_max_backoff = std::chrono::seconds(8);
};

// What DcpClient::Create connects with.
struct DcpClientOptions {
  std::string host;  // "norvelle://h:p" or "norvelles://h:p" of the data service
  std::string username;
  std::string password;
  std::string bucket;
  Roots roots;                 // none: the system's roots (TLS only)
  bool skip_verify = false;    // TLS without checking the server (--no-ssl-verify)
  int64_t threads = 1;         // change-stream agents; at least 1
  bool enable_xattrs = false;  // open flags 5 instead of 1
  DcpTimings timings;
  // What the stream events are read ahead into, on every connection of every agent: one
  // budget for them all, so that memory follows neither the threads nor the nodes (each
  // event's share travels with it into the data callbacks), and the large buffers kept
  // within it. None: nothing bounds the connections but their flow control.
  utils::ReadAhead read_ahead;
};

// DcpClient streams the partitions of one bucket over change-stream connections: one
// agent per thread (partition v on agent v % threads), one stream per partition, each
// stream request watched for a bounded time, streams closed by the server for recoverable
// reasons or lost with their connection reopened from the last position reached (after a
// growing pause when nothing new arrived), and every event handed to the data callbacks.
// A partition's retries count the failures since its last progress (a mutation or a
// deletion past its position); a packet that breaks the protocol is final for its
// partition. It also reads the partitions' latest sequence numbers and failover logs.
//
// Owns its agents until Close. Stream events arrive on the agents' change-stream and
// reader threads, delayed reopens on the shared timer thread; per partition they are
// handled one at a time (a stream's events arrive in order, and a reopen is issued only
// once the previous request ended), so a partition's range, retry count and failure flag
// need no lock. StreamRequest, Wait, Close and the read operations are called from the
// owner's thread.
class DcpClient final : public nvkitcore::StreamObserver,
                        public std::enable_shared_from_this<DcpClient> {
 public:
  static constexpr int kMinPartitions = 1024;
  static constexpr uint8_t kMaxRetries = 5;

  // When a partition's stream is reopened after a failure without progress: after the
  // timings' back-off, at most kMaxRetries times in a row.
  static RetryPolicy ReopenPolicy(const DcpTimings& timings);

  // Creates every agent (each connection opened as a change-stream producer). An agent
  // that cannot be created ends the call with its error (the access error as
  // AccessViolationError "dcp_open") after the agents made before it were closed.
  static utils::Result<std::shared_ptr<DcpClient>> Create(
      const DcpClientOptions& options, std::shared_ptr<plan::DataCallbacks> callbacks);
  ~DcpClient() override;

  // Every active partition's high and purge seqno, from the first agent's statistics;
  // up to five attempts with growing time-outs until every partition was reported.
  utils::Result<std::map<uint16_t, ServerSeqnos>> GetSequenceNumbers();
  utils::Result<std::map<uint16_t, ServerSeqnos>> GetSequenceNumbersInternal(
      std::chrono::nanoseconds timeout);
  utils::Result<value::FailoverLog> GetFailoverLog(uint16_t vb_id);

  // Opens the stream of `vb_id` over `range` (kept and advanced as events arrive).
  void StreamRequest(uint16_t vb_id, std::shared_ptr<value::VBDataRange> range, bool is_new_stream);
  // Waits until every requested partition has finished: the connectivity error when one
  // gave up (ran out of retries, or its request went unanswered), TransferError when one
  // failed, else none. A partition whose stream ended normally is complete, however many
  // retries it took to get there.
  utils::Error Wait();
  // Closes every agent; no event is delivered afterwards, and no stream is requested or
  // reopened: a partition whose stream Close ended, or that waited to reopen, is not
  // streamed (Wait reports TransferError).
  void Close();

  // Sums of the agents' counters.
  uint64_t ItemsReceived() const;
  uint64_t BytesReceived() const;
  uint64_t EstReceived() const;
  int64_t NumFeeds() const { return num_feeds_; }
  const std::string& Host() const { return host_; }
  // The stream name of agent `i` ("backup-<bucket>-<clock>-<i>").
  const std::vector<std::string>& StreamNames() const { return stream_names_; }
  nvkitcore::Agent& Feed(int64_t i) { return *feeds_[static_cast<size_t>(i)]; }

  // nvkitcore::StreamObserver
  void Deletion(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, nvkitcore::Cas cas,
                uint8_t datatype, uint16_t vb_id, std::string key, std::string value) override;
  void End(uint16_t vb_id, const utils::Error& err) override;
  void Expiration(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, nvkitcore::Cas cas,
                  uint16_t vb_id, std::string key) override;
  void Mutation(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, uint32_t flags, uint32_t expiry,
                uint32_t lock_time, nvkitcore::Cas cas, uint8_t datatype, uint16_t vb_id,
                std::string key, std::string value, utils::ReadAheadBudget::Share share) override;
  void SnapshotMarker(nvkitcore::SeqNo start, nvkitcore::SeqNo end, uint16_t vb_id,
                      nvkitcore::SnapshotState state) override;

  // The open callback of a stream request (StreamRequest hands it to the agent with the
  // request): the partition's failover log, or why its stream did not open. Called once
  // per request, on a connection's reader thread.
  void OnOpen(uint16_t vb_id, const std::vector<nvkitcore::FailoverEntry>& entries,
              const utils::Error& err);

 private:
  // The watch over one stream request: fires once, after the open time-out, unless the
  // request was answered or ended first.
  struct OpenWatch {
    std::mutex mu;
    bool done = false;
    utils::Timer timer;
    std::shared_ptr<nvkitcore::PendingOp> op;
    // Marks it done and drops the timer and the request; true when it was not done yet.
    bool Finish();
  };

  DcpClient(const DcpClientOptions& options, std::shared_ptr<plan::DataCallbacks> callbacks,
            size_t partitions);
  void OnOpenTimeout(uint16_t vb_id, const std::shared_ptr<OpenWatch>& watch);
  // The log lines of one kind of failure: printf formats with the partition id (and the
  // retry limit for `exceeded`); `warn` logs `will_retry` at warn level, else info.
  struct RetryNote {
    const char* will_retry;
    const char* exceeded;
    bool warn;
  };
  // Counts one more failure without progress: reopens after the back-off, or gives the
  // partition up (its retries at the maximum) when none is left.
  void RetryLater(uint16_t vb_id, RetryNote note);
  void Reopen(uint16_t vb_id);
  bool Closed();
  // A partition whose stream ended, or was to be reopened, after Close: not streamed.
  void AbandonClosed(uint16_t vb_id);
  // An item past the partition's position arrived: its retries start again.
  void Progress(uint16_t vb_id, uint64_t seqno);
  void Complete(uint16_t vb_id);
  void FinishWatch(uint16_t vb_id);
  nvkitcore::Agent& AgentOf(uint16_t vb_id) { return *feeds_[vb_id % num_feeds_]; }
  DcpStats& StatsOf(uint16_t vb_id) { return *stats_[vb_id % num_feeds_]; }

  std::vector<std::shared_ptr<nvkitcore::Agent>> feeds_;
  std::vector<std::unique_ptr<DcpStats>> stats_;
  std::vector<std::string> stream_names_;
  const std::string host_;
  const std::string bucket_;
  const int64_t num_feeds_;
  const DcpTimings timings_;
  const RetryPolicy reopen_policy_;
  std::vector<std::shared_ptr<value::VBDataRange>> seqnos_;
  std::vector<uint8_t> active_;                // guarded by mutex_
  std::vector<std::atomic<uint8_t>> retries_;  // per partition: failures since progress
  std::vector<std::atomic<bool>> errored_;
  // Per partition: gave up for want of a connection (out of retries, or its request went
  // unanswered); what makes Wait report the connectivity error.
  std::vector<std::atomic<bool>> gave_up_;
  // Per partition: its position when its current stream was requested.
  std::vector<std::atomic<uint64_t>> requested_at_;
  std::vector<std::shared_ptr<OpenWatch>> watches_;  // guarded by mutex_
  std::vector<utils::Timer> reopens_;                // pending reopens; guarded by mutex_
  bool out_of_range_ = false;                        // guarded by mutex_
  // A data callback refused an event: sticky, since a reopened stream clears `errored_`.
  std::atomic<bool> callback_failed_{false};
  std::mutex mutex_;
  std::condition_variable remaining_cv_;
  int64_t remaining_ = 0;  // guarded by mutex_
  std::shared_ptr<plan::DataCallbacks> callbacks_;
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace backup::norvelle
