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
Result<std::shared_ptr<nvkitcore::Agent>> StreamingBucket(const std::string& connstr,
                                                          const DcpClientOptions& o,
                                                          const std::string& stream_name) {
  nvkitcore::AgentConfig config;
  config.ConnectTimeout = std::chrono::seconds(60);
  config.ServerConnectTimeout = std::chrono::seconds(7);
  config.NmvRetryDelay = std::chrono::milliseconds(100);
  config.UseKvErrorMaps = true;
  if (Error err = config.FromConnStr(connstr)) return err;
  config.BucketName = o.bucket;
  config.Username = o.username;
  config.Password = o.password;
  const nvkitcore::DcpOpenFlag flags = o.enable_xattrs ? 5 : 1;
  return nvkitcore::CreateDcpAgent(config, stream_name, flags);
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
    for (const auto& [name, value] : result.Stats) {
      if (name.find(':') != std::string::npos || value != "active") continue;
      if (name.size() < 4) continue;
      uint16_t vb = 0;
      const char* begin = name.data() + 3;
      const char* end = name.data() + name.size();
      auto [ptr, ec] = std::from_chars(begin, end, vb);
      if (ec != std::errc() || ptr != end) continue;
      auto find = [&](const char* suffix) -> const std::string* {
        auto it = result.Stats.find(name + suffix);
        return it == result.Stats.end() ? nullptr : &it->second;
      };
      answer.seqnos[vb] =
          ServerSeqnos{ParseU64(find(":high_seqno")), ParseU64(find(":purge_seqno"))};
    }
  }
  return answer;
}

uint8_t SaturatingInc(std::atomic<uint8_t>& v) {
  uint8_t cur = v.load();
  while (cur < 255 && !v.compare_exchange_weak(cur, static_cast<uint8_t>(cur + 1))) {
  }
  return v.load();
}

}  // namespace

const Error& ErrConnectivity() {
  static const Error err = utils::NewError(
      "Not all data was backed up due to connectivity issues. Check to make sure there were no "
      "server side failures during backup. See backup logs for more details on what wasn't "
      "backed up.");
  return err;
}

const Error& ErrSeqnosUnavailable() {
  static const Error err = utils::NewError(
      "Unable to find the latest vbucket sequence numbers. This might be due to a node in the "
      "cluster being unreachable.");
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
      open_timeout_(options.open_timeout),
      failover_log_timeout_(options.failover_log_timeout),
      seqnos_(partitions),
      active_(partitions, 0),
      retries_(partitions),
      errored_(partitions),
      watches_(partitions),
      callbacks_(std::move(callbacks)),
      idle_timeout_(options.idle_timeout) {
  for (int64_t i = 0; i < num_feeds_; ++i) stats_.push_back(std::make_unique<DcpStats>());
}

DcpClient::~DcpClient() { Close(); }

Result<std::shared_ptr<DcpClient>> DcpClient::Create(
    const DcpClientOptions& options, std::shared_ptr<plan::DataCallbacks> callbacks) {
  // The caller checks the thread count; a client without an agent could stream nothing.
  if (options.threads < 1) {
    return utils::NewError("the change-stream client needs at least one connection set");
  }
  const std::string connstr =
      ServiceConnStr(options.host, options.cacert_file, options.skip_verify);
  const auto clock = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() %
                     100000;
  std::vector<std::shared_ptr<nvkitcore::Agent>> feeds;
  std::vector<std::string> names;
  for (int64_t i = 0; i < options.threads; ++i) {
    std::string name = fmt::format("backup-{}-{}-{}", options.bucket, clock, i);
    auto agent = StreamingBucket(connstr, options, name);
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
    auto result = GetSequenceNumbersInternal(std::chrono::seconds(5 * attempt));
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
  auto answer = answers->PopFor(failover_log_timeout_);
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
  Touch();
  StartWatchdog();
  const value::LastPosition& last = *range->Last;
  const uint64_t start = last.Seqno;
  const uint64_t end = std::max(last.SnapEnd, range->Cur->Seqno);
  const uint64_t uuid = last.Log ? last.Log->GetUUID(start) : 0;
  // The numbers are unsigned 64-bit (a partition UUID often uses the top bit): formatted
  // here, so none is shown negative.
  nvlog::Log("%s", fmt::format("(DCP) (vb {}) Creating dcp stream with start seqno {}, end seqno "
                               "{}, vbuuid {}, snap start seqno {}, and snap end seqno {}",
                               vb_id, start, end, uuid, last.SnapStart, last.SnapEnd));

  auto watch = std::make_shared<OpenWatch>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      watch->done = true;
    }
    watches_[vb_id] = watch;
  }
  std::weak_ptr<DcpClient> weak = weak_from_this();
  auto op = nvkitcore::OpenStream(
      AgentOf(vb_id), vb_id, kStreamFlags, uuid, start, end, last.SnapStart, last.SnapEnd,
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
      std::chrono::duration_cast<utils::TimerService::Clock::duration>(open_timeout_),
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
               vb_id, std::chrono::duration_cast<std::chrono::seconds>(open_timeout_).count());
  retries_[vb_id].store(kMaxRetries);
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
  Touch();
  value::LastPosition& last = *seqnos_[vb_id]->Last;
  if (!err) {
    errored_[vb_id].store(false);
    retries_[vb_id].store(0);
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
    if (retries_[vb_id].load() >= kMaxRetries) {
      nvlog::Warnf("(DCP) (vb %d) Stream failed due to network error, retry count (%d) exceeded",
                   vb_id, kMaxRetries);
      Complete(vb_id);
      return;
    }
    SaturatingInc(retries_[vb_id]);
    nvlog::Log("(DCP) (vb %d) Stream closed due to network error, will retry", vb_id);
    StreamRequest(vb_id, seqnos_[vb_id], false);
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

void DcpClient::End(uint16_t vb_id, const Error& err) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  Touch();
  FinishWatch(vb_id);
  std::shared_ptr<value::VBDataRange> range = seqnos_[vb_id];
  if (!err) {
    nvlog::Log("(DCP) (vb %d) Stream closed because all items were streamed", vb_id);
    Complete(vb_id);
  } else if (err.Is(nvkitcore::ErrStreamStateChanged()) || err.Is(nvkitcore::ErrStreamTooSlow()) ||
             err.Is(nvkitcore::ErrStreamDisconnected())) {
    nvlog::Log("(DCP) (vb %d) Stream closed due to `%s`, will reconnect", vb_id, err.Message());
    StreamRequest(vb_id, range, false);
  } else if (err.Is(nvkitcore::ErrStreamClosed())) {
    nvlog::Log("(DCP) (vb %d) Stream closed by backup client", vb_id);
    // This client never closes streams: the server ended it before its end seqno.
    errored_[vb_id].store(true);
    Complete(vb_id);
  } else if (err.Is(nvkitcore::ErrNetwork())) {
    if (retries_[vb_id].load() >= kMaxRetries) {
      nvlog::Warnf("(DCP) (vb %d) Stream failed due to network error, retry count (%d) exceeded",
                   vb_id, kMaxRetries);
      Complete(vb_id);
    } else {
      SaturatingInc(retries_[vb_id]);
      nvlog::Warnf("(DCP) (vb %d) Network error recieved on running stream, will retry", vb_id);
      StreamRequest(vb_id, range, false);
    }
  } else {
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

void DcpClient::Mutation(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, uint32_t flags,
                         uint32_t expiry, uint32_t lock_time, nvkitcore::Cas cas, uint8_t datatype,
                         uint16_t vb_id, std::string key, std::string value) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  Touch();
  const uint64_t size = 55 + key.size() + value.size();
  if (callbacks_) {
    if (Error err = callbacks_->Mutation(seqno, rev_no, cas, flags, expiry, lock_time, datatype,
                                         vb_id, std::move(key), std::move(value))) {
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
  range.Last->Seqno = seqno;
  if (seqno == range.Last->SnapEnd) range.Last->SnapStart = seqno;
}

void DcpClient::Deletion(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, nvkitcore::Cas cas,
                         uint8_t datatype, uint16_t vb_id, std::string key, std::string value) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  Touch();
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
  range.Last->Seqno = seqno;
  if (seqno == range.Last->SnapEnd) range.Last->SnapStart = seqno;
}

void DcpClient::Expiration(nvkitcore::SeqNo seqno, nvkitcore::SeqNo rev_no, nvkitcore::Cas cas,
                           uint16_t vb_id, std::string key) {
  if (vb_id >= seqnos_.size() || !seqnos_[vb_id]) return;
  Touch();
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
  Touch();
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

void DcpClient::Touch() {
  last_event_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

void DcpClient::StartWatchdog() {
  std::lock_guard lock(mutex_);
  if (watchdog_started_ || closed_) return;
  watchdog_started_ = true;
  std::weak_ptr<DcpClient> weak = weak_from_this();
  watchdog_ = utils::TimerService::Default().Schedule(
      std::chrono::duration_cast<utils::TimerService::Clock::duration>(idle_timeout_ / 4), [weak] {
        if (auto self = weak.lock()) self->CheckIdle();
      });
}

void DcpClient::CheckIdle() {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  const bool idle = now - last_event_ns_.load() > idle_timeout_.count();
  std::lock_guard lock(mutex_);
  if (closed_ || remaining_ <= 0) return;
  if (!idle) {
    std::weak_ptr<DcpClient> weak = weak_from_this();
    watchdog_ = utils::TimerService::Default().Schedule(
        std::chrono::duration_cast<utils::TimerService::Clock::duration>(idle_timeout_ / 4),
        [weak] {
          if (auto self = weak.lock()) self->CheckIdle();
        });
    return;
  }
  // Nothing arrived on any stream for that long: the server or the network is gone. Give
  // the remaining partitions up, so the transfer ends with the connectivity error.
  nvlog::Warnf("(DCP) No change-stream event for %s, giving up on %d unfinished partitions",
               utils::FormatDuration(idle_timeout_), remaining_);
  for (size_t vb = 0; vb < active_.size(); ++vb) {
    if (active_[vb] == 0) continue;
    retries_[vb].store(kMaxRetries);
    active_[vb] = 0;
  }
  remaining_ = 0;
  remaining_cv_.notify_all();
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
  for (const auto& r : retries_) {
    if (r.load() >= kMaxRetries) return ErrConnectivity();
  }
  if (out_of_range || callback_failed_.load()) return plan::TransferError();
  for (const auto& e : errored_) {
    if (e.load()) return plan::TransferError();
  }
  return {};
}

void DcpClient::Close() {
  std::vector<std::shared_ptr<OpenWatch>> watches;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& w : watches_) watches.push_back(std::move(w));
    watchdog_.Cancel();
  }
  for (auto& feed : feeds_) feed->Close();
  for (auto& w : watches) {
    if (w) w->Finish();
  }
}

}  // namespace backup::norvelle
