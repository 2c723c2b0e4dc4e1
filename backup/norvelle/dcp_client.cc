#include "backup/norvelle/dcp_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "backup/norvelle/conn_str.h"
#include "backup/norvelle/write_worker.h"
#include "backup/plan/errors.h"
#include "backup/utils/blocking_queue.h"
#include "backup/utils/duration.h"
#include "nvkitcore/errors.h"
#include "nvlog/nvlog.h"

namespace backup::norvelle {

using utils::Error;
using utils::Result;

namespace {

constexpr nvkitcore::DcpStreamAddFlag kStreamFlags = 0x20;

// One change-stream agent (streamingBucket).
Result<std::shared_ptr<nvkitcore::Agent>> StreamingBucket(
    const std::string& connstr, const DcpClientOptions& o, const std::string& stream_name,
    const nvkitcore::StreamReadAhead& read_ahead) {
  nvkitcore::AgentConfig config;
  config.ConnectTimeout = std::chrono::seconds(60);
  config.ServerConnectTimeout = std::chrono::seconds(7);
  config.NmvRetryDelay = std::chrono::milliseconds(100);
  config.UseKvErrorMaps = true;
  if (Error err = config.FromConnStr(connstr)) return err;
  if (o.roots) o.roots->ApplyTo(config);
  config.BucketName = o.bucket;
  config.Username = o.username;
  config.Password = o.password;
  const nvkitcore::DcpOpenFlag flags = o.enable_xattrs ? 5 : 1;
  return nvkitcore::CreateDcpAgent(config, stream_name, flags, o.timings.noop_interval, read_ahead);
}

uint64_t ParseU64(const std::string* text) {
  if (text == nullptr) return 0;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || ptr != text->data() + text->size()) return 0;
  return v;
}

Error MapAccess(const Error& err, const char* operation) {
  if (err.Is(nvkitcore::ErrAccessError())) return utils::MakeError<AccessViolationError>(operation);
  return err;
}

// The answer of one statistics attempt: the partitions found, or the first server error.
struct SeqnoAnswer {
  std::map<uint16_t, ServerSeqnos> seqnos;
  Error err;
};

SeqnoAnswer ParseVbucketDetails(
    const std::map<std::string, nvkitcore::SingleServerStats>* servers) {
  SeqnoAnswer answer;
  if (servers == nullptr) return answer;
  for (const auto& [server, result] : *servers) {
    if (result.Error) {
      answer.err = MapAccess(result.Error, "stats");
      return answer;
    }
    for (const auto& [vb, seqnos] : ActivePartitionSeqnos(result.Stats)) {
      answer.seqnos[vb] = seqnos;
    }
  }
  return answer;
}

void SaturatingInc(std::atomic<uint8_t>& v) {
  uint8_t cur = v.load();
  while (cur < 255 && !v.compare_exchange_weak(cur, static_cast<uint8_t>(cur + 1))) {
  }
}

}  // namespace

std::map<uint16_t, ServerSeqnos> ActivePartitionSeqnos(
    const std::map<std::string, std::string>& stats) {
  std::map<uint16_t, ServerSeqnos> out;
  for (const auto& [name, value] : stats) {
    if (name.find(':') != std::string::npos || value != "active") continue;
    if (name.size() < 4) continue;
    uint16_t vb = 0;
    const char* begin = name.data() + 3;
    const char* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(begin, end, vb);
    if (ec != std::errc() || ptr != end) continue;
    auto find = [&](const char* suffix) -> const std::string* {
      auto it = stats.find(name + suffix);
      return it == stats.end() ? nullptr : &it->second;
    };
    out[vb] = ServerSeqnos{ParseU64(find(":high_seqno")), ParseU64(find(":purge_seqno"))};
  }
  return out;
}

const Error& ErrConnectivity() {
  static const Error& err = *new Error(utils::NewError(
      "Not all data was backed up due to connectivity issues. Check to make sure there were no "
      "server side failures during backup. See backup logs for more details on what wasn't "
      "backed up."));
  return err;
}

const Error& ErrSeqnosUnavailable() {
  static const Error& err = *new Error(utils::NewError(
      "Unable to find the latest vbucket sequence numbers. This might be due to a node in the "
      "cluster being unreachable."));
  return err;
}

value::FailoverLog ConvertFailoverLog(const std::vector<nvkitcore::FailoverEntry>& entries) {
  value::FailoverLog log;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!log.Log.empty() && it->SeqNo < log.Log.back()->seqno) continue;
    auto entry = std::make_shared<value::FailoverEntry>();
    entry->seqno = it->SeqNo;
    entry->uuid = it->VbUuid;
    log.Log.push_back(std::move(entry));
  }
  log.Size = static_cast<int64_t>(log.Log.size());
  return log;
}

bool DcpClient::OpenWatch::Finish() {
  utils::Timer t;
  std::shared_ptr<nvkitcore::PendingOp> o;
  {
    std::lock_guard lock(mu);
    if (done) return false;
    done = true;
    t = std::move(timer);
    o = std::move(op);
  }
  t.Cancel();
  return true;
}

DcpClient::DcpClient(const DcpClientOptions& options,
                     std::shared_ptr<plan::DataCallbacks> callbacks, size_t partitions)
    : host_(options.host),
      bucket_(options.bucket),
      num_feeds_(options.threads),
      timings_(options.timings),
      reopen_policy_(ReopenPolicy(options.timings)),
      seqnos_(partitions),
      active_(partitions, 0),
      retries_(partitions),
      errored_(partitions),
      gave_up_(partitions),
      requested_at_(partitions),
      watches_(partitions),
      reopens_(partitions),
      callbacks_(std::move(callbacks)) {
  for (int64_t i = 0; i < num_feeds_; ++i) stats_.push_back(std::make_unique<DcpStats>());
}

DcpClient::~DcpClient() { Close(); }

Result<std::shared_ptr<DcpClient>> DcpClient::Create(
    const DcpClientOptions& options, std::shared_ptr<plan::DataCallbacks> callbacks) {
  // The caller checks the thread count; a client without an agent could stream nothing.
  if (options.threads < 1) {
    return utils::NewError("the change-stream client needs at least one connection set");
  }
  const std::string connstr = ServiceConnStr(options.host, options.skip_verify);
  const auto clock = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() %
                     100000;
  nvkitcore::StreamReadAhead read_ahead;
  read_ahead.read_ahead = options.read_ahead;
  // A reader about to wait for room tells the callbacks, which may sit on it.
  if (callbacks) read_ahead.room_wanted = [callbacks] { callbacks->RoomWanted(); };
  std::vector<std::shared_ptr<nvkitcore::Agent>> feeds;
  std::vector<std::string> names;
  for (int64_t i = 0; i < options.threads; ++i) {
    std::string name = fmt::format("backup-{}-{}-{}", options.bucket, clock, i);
    auto agent = StreamingBucket(connstr, options, name, read_ahead);
    if (!agent.ok()) {
      // The agents made so far own threads and connections: close them before failing.
      for (auto& made : feeds) made->Close();
      return MapAccess(agent.error(), "dcp_open");
    }
    feeds.push_back(std::move(*agent));
    names.push_back(std::move(name));
  }
  const size_t partitions =
      static_cast<size_t>(std::max<int>(kMinPartitions, feeds.front()->core().NumVbuckets()));
  std::shared_ptr<DcpClient> client(new DcpClient(options, std::move(callbacks), partitions));
  client->feeds_ = std::move(feeds);
  client->stream_names_ = std::move(names);
  return client;
}

uint64_t DcpClient::ItemsReceived() const {
  uint64_t sum = 0;
  for (const auto& s : stats_) sum += s->itemsRecieved.load();
  return sum;
}

uint64_t DcpClient::BytesReceived() const {
  uint64_t sum = 0;
  for (const auto& s : stats_) sum += s->bytesRecieved.load();
  return sum;
}

uint64_t DcpClient::EstReceived() const {
  uint64_t sum = 0;
  for (const auto& s : stats_) sum += s->estRecieved.load();
  return sum;
}

// ---- latest positions ----

Result<std::map<uint16_t, ServerSeqnos>> DcpClient::GetSequenceNumbers() {
  const size_t expected = static_cast<size_t>(feeds_.front()->core().NumVbuckets());
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto result = GetSequenceNumbersInternal(timings_.seqnos_attempt_step * attempt);
    if (result.ok()) {
      if (result->size() == expected) return result;
      continue;
    }
    if (result.error().As<AccessViolationError>()) return result.error();
    nvlog::Warnf("Recieved error `%s` while trying to get latest vbucket seqnos, will retry",
                 result.error().Message());
  }
  return ErrSeqnosUnavailable();
}

Result<std::map<uint16_t, ServerSeqnos>> DcpClient::GetSequenceNumbersInternal(
    std::chrono::nanoseconds timeout) {
  auto answers = std::make_shared<utils::BlockingQueue<SeqnoAnswer>>(1);
  auto op = nvkitcore::Stats(
      *feeds_.front(), "vbucket-details",
      [answers](const std::map<std::string, nvkitcore::SingleServerStats>* servers) {
        answers->TryPush(ParseVbucketDetails(servers));
      });
  if (!op.ok()) return op.error();
  auto answer = answers->PopFor(timeout);
  if (!answer) {
    (*op)->Cancel();
    return nvkitcore::ErrTimeout();
  }
  if (answer->err) return answer->err;
  return std::move(answer->seqnos);
}

Result<value::FailoverLog> DcpClient::GetFailoverLog(uint16_t vb_id) {
  struct Answer {
    std::vector<nvkitcore::FailoverEntry> entries;
    Error err;
  };
  auto answers = std::make_shared<utils::BlockingQueue<Answer>>(1);
  auto op = nvkitcore::GetFailoverLog(
      AgentOf(vb_id), vb_id,
      [answers](const std::vector<nvkitcore::FailoverEntry>& entries, const Error& err) {
        answers->TryPush(Answer{entries, err});
      });
  // A request the agent refused at once never answers: report the refusal.
  if (!op.ok()) return MapAccess(op.error(), "failovers");
  auto answer = answers->PopFor(timings_.failover_log_timeout);
  if (!answer) {
    if ((*op)->Cancel()) return nvkitcore::ErrTimeout();
    answer = answers->Pop();  // the answer is being delivered
    if (!answer) return nvkitcore::ErrTimeout();
  }
  if (answer->err) return MapAccess(answer->err, "failovers");
  return ConvertFailoverLog(answer->entries);
}

// ---- streams ----

void DcpClient::StreamRequest(uint16_t vb_id, std::shared_ptr<value::VBDataRange> range,
                              bool is_new_stream) {
  if (vb_id >= seqnos_.size() || !range || !range->Last || !range->Cur) {
    // A partition the client cannot track is a failed export, never a silent gap.
    nvlog::Warnf("(DCP) (vb %d) Partition cannot be streamed", vb_id);
    std::lock_guard lock(mutex_);
    out_of_range_ = true;
    return;
  }
  seqnos_[vb_id] = range;
  if (is_new_stream) {
    std::lock_guard lock(mutex_);
    ++remaining_;
    ++active_[vb_id];
  }
  auto watch = std::make_shared<OpenWatch>();
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      // A stream reopened as the client closes: no request goes out after Close.
      lock.unlock();
      AbandonClosed(vb_id);
      return;
    }
    watches_[vb_id] = watch;
  }
  const value::LastPosition& last = *range->Last;
  const uint64_t start = last.Seqno;
  const uint64_t end = std::max(last.SnapEnd, range->Cur->Seqno);
  const uint64_t uuid = last.Log ? last.Log->GetUUID(start) : 0;
  // The snapshot range must hold the start: after a snapshot marker whose first item has
  // not arrived, the marker's range begins past the resume position, and a server refuses
  // such a request (out of range). The stream resumes from a snapshot that begins there.
  const uint64_t snap_start = std::min(last.SnapStart, start);
  const uint64_t snap_end = std::max(last.SnapEnd, start);
  requested_at_[vb_id].store(start);
  // The numbers are unsigned 64-bit (a partition UUID often uses the top bit): formatted
  // here, so none is shown negative.
  nvlog::Log("%s", fmt::format("(DCP) (vb {}) Creating dcp stream with start seqno {}, end seqno "
                               "{}, vbuuid {}, snap start seqno {}, and snap end seqno {}",
                               vb_id, start, end, uuid, snap_start, snap_end));

  std::weak_ptr<DcpClient> weak = weak_from_this();
  auto op = nvkitcore::OpenStream(
      AgentOf(vb_id), vb_id, kStreamFlags, uuid, start, end, snap_start, snap_end,
      shared_from_this(),
      [weak, vb_id, watch](const std::vector<nvkitcore::FailoverEntry>& entries, const Error& err) {
        watch->Finish();
        if (auto self = weak.lock()) self->OnOpen(vb_id, entries, err);
      });
  if (!op.ok()) {
    watch->Finish();
    nvlog::Warnf("(DCP) (vb %d) Stream closed due to client error `%s`", vb_id,
                 op.error().Message());
    // The partition was not streamed: the export is incomplete.
    errored_[vb_id].store(true);
    Complete(vb_id);
    return;
  }
  std::lock_guard lock(watch->mu);
  if (watch->done) return;  // answered (or ended) already
  watch->op = *op;
  watch->timer = utils::TimerService::Default().Schedule(
      std::chrono::duration_cast<utils::TimerService::Clock::duration>(timings_.open_timeout),
      [weak, vb_id, watch] {
        if (auto self = weak.lock()) self->OnOpenTimeout(vb_id, watch);
      });
}

void DcpClient::OnOpenTimeout(uint16_t vb_id, const std::shared_ptr<OpenWatch>& watch) {
  std::shared_ptr<nvkitcore::PendingOp> op;
  {
    std::lock_guard lock(watch->mu);
    if (watch->done) return;
    watch->done = true;
    op = std::move(watch->op);
  }
  // Not cancelled: its answer or end is being delivered and decides.
  if (!op || !op->Cancel()) return;
  nvlog::Warnf("(DCP) (vb %d) Stream request timed out after %d seconds, server is unavailable",
               vb_id,
               std::chrono::duration_cast<std::chrono::seconds>(timings_.open_timeout).count());
  gave_up_[vb_id].store(true);
  Complete(vb_id);
}

void DcpClient::FinishWatch(uint16_t vb_id) {
  std::shared_ptr<OpenWatch> watch;
  {
    std::lock_guard lock(mutex_);
    watch = watches_[vb_id];
  }
  if (watch) watch->Finish();
}

void DcpClient::OnOpen(uint16_t vb_id, const std::vector<nvkitcore::FailoverEntry>& entries,
                       const Error& err) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  // The request is answered: its watch lets go of it (and of its time-out).
  FinishWatch(vb_id);
  value::LastPosition& last = *seqnos_[vb_id]->Last;
  if (!err) {
    // An open alone is not progress: a stream that opens and then loses its connection
    // before any item keeps counting its failures (only an item resets them), so a
    // server that fails every stream cannot keep the export reconnecting for ever.
    errored_[vb_id].store(false);
    last.Log = std::make_shared<value::FailoverLog>(ConvertFailoverLog(entries));
    if (callbacks_) callbacks_->PersistFailoverLog(vb_id, *last.Log);
    return;
  }
  if (err.Is(nvkitcore::ErrShutdown())) {
    nvlog::Log(
        "(DCP) (vb %d) Closing Dcp stream because client was shutdown, last seqno received was %d",
        vb_id, last.Seqno);
    retries_[vb_id].store(0);
    // Shut down before the partition was streamed: the export is incomplete.
    errored_[vb_id].store(true);
    Complete(vb_id);
    return;
  }
  if (err.Is(nvkitcore::ErrNetwork())) {
    RetryLater(
        vb_id,
        {"(DCP) (vb %d) Stream closed due to network error, will retry",
         "(DCP) (vb %d) Stream failed due to network error, retry count (%d) exceeded", false});
    return;
  }
  if (err.Is(nvkitcore::ErrRollback())) {
    nvlog::Log("(DCP) (vb %d) Received rollback, backup finished for this vbucket", vb_id);
    if (callbacks_ && last.Log) callbacks_->PersistFailoverLog(vb_id, *last.Log);
    // The partition's documents were not streamed: the export is incomplete.
    errored_[vb_id].store(true);
    Complete(vb_id);
    return;
  }
  errored_[vb_id].store(true);
  nvlog::Log("(DCP) (vb %d) Received error `%s` on stream ", vb_id, err.Message());
  Complete(vb_id);
}

namespace {

// What the end of a running stream means for its partition, by the stream-end status.
enum class EndAction {
  kReopen,  // the server ended it for a passing reason: reopen from the position reached
  kFail,    // the server closed it before its end: the partition is incomplete
};
struct StreamEndRule {
  const Error& (*err)();
  EndAction action;
};
constexpr StreamEndRule kStreamEndRules[] = {
    {nvkitcore::ErrStreamStateChanged, EndAction::kReopen},
    {nvkitcore::ErrStreamTooSlow, EndAction::kReopen},
    {nvkitcore::ErrStreamDisconnected, EndAction::kReopen},
    // This client never closes streams itself, so a close before the end seqno is the
    // server's, and the partition's remaining documents were not streamed.
    {nvkitcore::ErrStreamClosed, EndAction::kFail},
};

const StreamEndRule* FindStreamEndRule(const Error& err) {
  for (const StreamEndRule& rule : kStreamEndRules) {
    if (err.Is(rule.err())) return &rule;
  }
  return nullptr;
}

}  // namespace

void DcpClient::End(uint16_t vb_id, const Error& err) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  FinishWatch(vb_id);
  std::shared_ptr<value::VBDataRange> range = seqnos_[vb_id];
  const bool progressed = range->Last->Seqno > requested_at_[vb_id].load();
  if (!err) {
    nvlog::Log("(DCP) (vb %d) Stream closed because all items were streamed", vb_id);
    Complete(vb_id);
  } else if (const StreamEndRule* rule = FindStreamEndRule(err)) {
    if (rule->action == EndAction::kReopen) {
      nvlog::Log("(DCP) (vb %d) Stream closed due to `%s`, will reconnect", vb_id, err.Message());
      if (progressed) {
        StreamRequest(vb_id, range, false);
      } else {
        // Ended again without a single new item: asking at once could go on for ever.
        RetryLater(vb_id, {"(DCP) (vb %d) Stream ended again without new items, will retry",
                           "(DCP) (vb %d) Stream keeps ending without new items, retry count "
                           "(%d) exceeded",
                           false});
      }
    } else {
      nvlog::Log("(DCP) (vb %d) Stream closed by backup client", vb_id);
      errored_[vb_id].store(true);
      Complete(vb_id);
    }
  } else if (err.Is(nvkitcore::ErrNetwork())) {
    RetryLater(
        vb_id,
        {"(DCP) (vb %d) Network error recieved on running stream, will retry",
         "(DCP) (vb %d) Stream failed due to network error, retry count (%d) exceeded", true});
  } else {
    // A protocol error in one of the stream's packets among them: final, the server would
    // send the same packet again.
    errored_[vb_id].store(true);
    nvlog::Warnf("(DCP) (vb %d) Stream closed due to `%s`", vb_id, err.Message());
    Complete(vb_id);
  }
  DcpStats& stats = StatsOf(vb_id);
  stats.bytesRecieved.fetch_add(28);
  if (range->Cur->Seqno > range->Last->SnapEnd && range->Cur->Seqno > range->Last->Seqno) {
    stats.estRecieved.fetch_add(range->Cur->Seqno - range->Last->Seqno);
  }
}

RetryPolicy DcpClient::ReopenPolicy(const DcpTimings& timings) {
  RetryPolicy policy;
  policy.backoff = {timings.reopen_first_backoff, timings.reopen_max_backoff};
  policy.max_retries = kMaxRetries;
  return policy;
}

void DcpClient::RetryLater(uint16_t vb_id, RetryNote note) {
  if (Closed()) {
    // The failure is the client's own Close ending the stream: nothing is reopened.
    AbandonClosed(vb_id);
    return;
  }
  // Counted by failures in a row, not by time: a partition's stream may take long.
  const std::optional<std::chrono::nanoseconds> delay =
      reopen_policy_.Next(retries_[vb_id].load(), std::chrono::nanoseconds(0));
  if (!delay) {
    nvlog::Warnf(note.exceeded, vb_id, kMaxRetries);
    gave_up_[vb_id].store(true);
    Complete(vb_id);
    return;
  }
  SaturatingInc(retries_[vb_id]);
  if (note.warn) {
    nvlog::Warnf(note.will_retry, vb_id);
  } else {
    nvlog::Log(note.will_retry, vb_id);
  }
  // A pause that grows with each failure in a row: the connection is being replaced or
  // the node restarted, and asking at once would only use the retries up.
  std::weak_ptr<DcpClient> weak = weak_from_this();
  {
    std::lock_guard lock(mutex_);
    // Scheduled under the lock that Close takes to cancel the pending reopens, so a
    // reopen is either cancelled by Close or sees it.
    if (!closed_) {
      reopens_[vb_id] = utils::TimerService::Default().Schedule(
          std::chrono::duration_cast<utils::TimerService::Clock::duration>(*delay), [weak, vb_id] {
            if (auto self = weak.lock()) self->Reopen(vb_id);
          });
      return;
    }
  }
  AbandonClosed(vb_id);
}

void DcpClient::Reopen(uint16_t vb_id) {
  {
    std::lock_guard lock(mutex_);
    reopens_[vb_id] = utils::Timer();
  }
  if (Closed()) {
    AbandonClosed(vb_id);
    return;
  }
  StreamRequest(vb_id, seqnos_[vb_id], false);
}

bool DcpClient::Closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void DcpClient::AbandonClosed(uint16_t vb_id) {
  nvlog::Log(
      "(DCP) (vb %d) Closing Dcp stream because client was shutdown, last seqno received was %d",
      vb_id, seqnos_[vb_id]->Last->Seqno);
  // Closed before the partition was streamed: the export is incomplete.
  errored_[vb_id].store(true);
  Complete(vb_id);
}

void DcpClient::Progress(uint16_t vb_id, uint64_t seqno) {
  value::VBDataRange& range = *seqnos_[vb_id];
  if (seqno > range.Last->Seqno) retries_[vb_id].store(0, std::memory_order_relaxed);
  range.Last->Seqno = seqno;
  if (seqno == range.Last->SnapEnd) range.Last->SnapStart = seqno;
}

void DcpClient::Mutation(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, uint32_t flags,
                         uint32_t expiry, uint32_t lock_time, nvkitcore::Cas cas, uint8_t datatype,
                         uint16_t vb_id, std::string key, std::string value,
                         utils::ReadAheadBudget::Share share) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  const uint64_t size = 55 + key.size() + value.size();
  if (callbacks_) {
    if (Error err =
            callbacks_->Mutation(seqno, rev_no, cas, flags, expiry, lock_time, datatype, vb_id,
                                 std::move(key), std::move(value), std::move(share))) {
      nvlog::Error(err);
      callback_failed_.store(true);
    }
  }
  DcpStats& stats = StatsOf(vb_id);
  stats.itemsRecieved.fetch_add(1);
  stats.bytesRecieved.fetch_add(size);
  value::VBDataRange& range = *seqnos_[vb_id];
  if (range.Cur->Seqno > range.Last->Seqno && seqno > range.Last->Seqno) {
    stats.estRecieved.fetch_add(seqno - range.Last->Seqno);
  }
  Progress(vb_id, seqno);
}

void DcpClient::Deletion(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, nvkitcore::Cas cas,
                         uint8_t datatype, uint16_t vb_id, std::string key, std::string value) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  const uint64_t size = 42 + key.size();
  if (callbacks_) {
    if (Error err = callbacks_->Deletion(seqno, rev_no, cas, 0, 0, datatype, vb_id, std::move(key),
                                         std::move(value))) {
      nvlog::Error(err);
      callback_failed_.store(true);
    }
  }
  DcpStats& stats = StatsOf(vb_id);
  stats.itemsRecieved.fetch_add(1);
  stats.bytesRecieved.fetch_add(size);
  value::VBDataRange& range = *seqnos_[vb_id];
  if (range.Cur->Seqno > range.Last->Seqno && seqno > range.Last->Seqno) {
    stats.estRecieved.fetch_add(seqno - range.Last->Seqno);
  }
  Progress(vb_id, seqno);
}

void DcpClient::Expiration(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, nvkitcore::Cas cas,
                           uint16_t vb_id, std::string key) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  if (callbacks_) {
    if (Error err =
            callbacks_->Expiration(seqno, rev_no, cas, 0, 0, 0, vb_id, std::move(key), "")) {
      nvlog::Error(err);
      callback_failed_.store(true);
    }
  }
}

void DcpClient::SnapshotMarker(nvkitcore::SeqNo start, nvkitcore::SeqNo end, uint16_t vb_id,
                               nvkitcore::SnapshotState) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  if (callbacks_) {
    if (Error err = callbacks_->SnapshotMarker(start, end, vb_id)) {
      nvlog::Error(err);
      callback_failed_.store(true);
    }
  }
  StatsOf(vb_id).bytesRecieved.fetch_add(44);
  seqnos_[vb_id]->Last->SnapStart = start;
  seqnos_[vb_id]->Last->SnapEnd = end;
}

void DcpClient::Complete(uint16_t vb_id) {
  std::lock_guard lock(mutex_);
  if (active_[vb_id] == 0) return;
  --active_[vb_id];
  if (--remaining_ == 0) remaining_cv_.notify_all();
}

Error DcpClient::Wait() {
  bool out_of_range;
  {
    std::unique_lock lock(mutex_);
    remaining_cv_.wait(lock, [&] { return remaining_ <= 0; });
    out_of_range = out_of_range_;
  }
  for (const auto& g : gave_up_) {
    if (g.load()) return ErrConnectivity();
  }
  if (out_of_range || callback_failed_.load()) return plan::TransferError();
  for (const auto& e : errored_) {
    if (e.load()) return plan::TransferError();
  }
  return {};
}

void DcpClient::Close() {
  std::vector<std::shared_ptr<OpenWatch>> watches;
  std::vector<uint16_t> abandoned;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& w : watches_) watches.push_back(std::move(w));
    for (size_t vb = 0; vb < reopens_.size(); ++vb) {
      if (reopens_[vb].Cancel()) abandoned.push_back(static_cast<uint16_t>(vb));
      reopens_[vb] = utils::Timer();
    }
  }
  for (auto& feed : feeds_) feed->Close();
  for (auto& w : watches) {
    if (w) w->Finish();
  }
  // A partition that was waiting to reopen will not be streamed any more.
  for (uint16_t vb : abandoned) {
    errored_[vb].store(true);
    Complete(vb);
  }
}

}  // namespace backup::norvelle
