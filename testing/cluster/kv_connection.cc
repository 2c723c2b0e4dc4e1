/*
 * Serves one client connection of an emulated data service. A reader thread parses the incoming
 * packets and passes each to a handler for its opcode; answers collect in one buffer that is
 * written after each read. The cluster's fault settings decide whether an answer goes out at once,
 * is dropped, is delayed or is followed by a close. Delayed answers are written by a sender
 * thread. Change-stream (DCP) packets are built by a producer thread. That thread shares the
 * stream table, the flow-control counters and stop_ with the reader under dcp_mu_. Shutdown wakes
 * every thread, and Run joins the helper threads before it returns.
 */
#include "testing/cluster/kv_connection.h"

#include <snappy.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace testcluster {

namespace {

using Clock = std::chrono::steady_clock;
namespace op = kv::op;

// Datatype bits. OnWrite and ProduceStream test or change only these two, and any other bit passes
// through.
constexpr uint8_t kJson = 0x01;
constexpr uint8_t kSnappy = 0x02;
// Starting size of the read buffer. Run doubles it whenever less than 4096 bytes stay free.
constexpr size_t kReadChunk = 256 * 1024;
// The producer stops taking further streams into a round once its batch reaches this size. The
// check comes before each stream, so a batch can end up larger.
constexpr size_t kProduceChunk = 512 * 1024;
// The data service stores keys of at most this many bytes; a request for a longer one
// is answered "invalid arguments" before anything else of it is looked at.
constexpr size_t kMaxKeyLength = 250;

// Writes the low `bytes` bytes of v, most significant first. For example, v = 0x0102 with bytes =
// 4 gives 00 00 01 02. Any higher bytes are dropped.
void PutBE(char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

// Only these opcodes are subject to the data-request logging switch, the drop and delay faults and
// the key-length limit.
bool IsDataOp(uint8_t opcode) {
  switch (opcode) {
    case op::kGet:
    case op::kSet:
    case op::kAdd:
    case op::kReplace:
    case op::kDelete:
    case op::kSetWithMeta:
    case op::kDelWithMeta:
      return true;
  }
  return false;
}

// The whole string must be decimal digits. An empty string, "-1", "12x" or a value above 2^64-1
// all give nothing.
std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// A non-null ctx means TLS, which shows in the service name used for the log and for WriteOp::tls.
KvConnection::KvConnection(std::shared_ptr<Cluster> cluster, int node, int fd, SSL_CTX* ctx)
    : cluster_(std::move(cluster)), node_(node), sock_(fd, ctx), service_(ctx ? "kv-tls" : "kv") {}

// Join waits for Run, and Run returns only after it has joined the producer and sender threads, so
// the socket is shut down and stop_ is set first.
KvConnection::~KvConnection() {
  Shutdown();
  Join();
}

// On false no thread exists, and Run never runs for this connection.
bool KvConnection::Start() {
  try {
    reader_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Can be called from any thread, including the producer-name callback. stop_ is set under dcp_mu_,
// which ProduceLoop and SendLoop read it under. SendLoop checks stop_ and then waits, all while
// holding delay_mu_, so taking delay_mu_ once here means it is not between the two when the notify
// comes, and the wakeup is not lost.
void KvConnection::Shutdown() {
  sock_.Shutdown();
  {
    std::lock_guard<std::mutex> lock(dcp_mu_);
    stop_ = true;
  }
  dcp_cv_.notify_all();
  { std::lock_guard<std::mutex> lock(delay_mu_); }
  delay_cv_.notify_all();
}

void KvConnection::Join() {
  if (reader_.joinable()) reader_.join();
}

// in[begin, end) holds received bytes that have not been parsed yet. Answers produced while
// parsing one read are written together after it.
void KvConnection::Run() {
  if (sock_.Handshake()) {
    std::string in;
    in.resize(kReadChunk);
    size_t begin = 0, end = 0;
    bool open = true;
    while (open) {
      // Keeps at least 4096 bytes free before each read: first the unparsed bytes move to the
      // front, then the buffer doubles if that was not enough. For example, 3 KiB free at begin =
      // 0 in a 256 KiB buffer grows it to 512 KiB.
      if (in.size() - end < 4096) {
        if (begin > 0) {
          std::memmove(in.data(), in.data() + begin, end - begin);
          end -= begin;
          begin = 0;
        }
        if (in.size() - end < 4096) in.resize(in.size() * 2);
      }
      size_t n = sock_.Read(in.data() + end, in.size() - end);
      // A read of zero bytes ends the connection, whether the stream ended or failed.
      if (n == 0) break;
      end += n;
      while (open) {
        kv::PacketView p;
        // As used here: negative means malformed and closes the connection, zero means the packet
        // is incomplete, positive is the number of bytes consumed.
        long used = kv::ParsePacket(in.data() + begin, end - begin, &p);
        if (used < 0) {
          open = false;
          break;
        }
        if (used == 0) {
          // Make room for a large packet in one piece.
          if (end - begin >= kv::kHeaderSize) {
            // The body length sits at header offset 8. A header that announces a 1 MiB body moves
            // the partial packet to the front and resizes the buffer to kHeaderSize plus 1 MiB, so
            // one later read can complete it.
            size_t need = kv::kHeaderSize + kv::Get32(in.data() + begin + 8);
            if (need > in.size() - begin) {
              std::memmove(in.data(), in.data() + begin, end - begin);
              end -= begin;
              begin = 0;
              if (need > in.size()) in.resize(need);
            }
          }
          break;
        }
        begin += static_cast<size_t>(used);
        // False from Handle stops the parsing, but the answers already queued still go out in the
        // flush after the loop.
        open = Handle(p);
      }
      // Once everything is consumed the offsets restart at zero, so the next read needs no
      // memmove.
      if (begin == end) begin = end = 0;
      if (!Flush()) break;
    }
    Flush();
  }
  // The cleanup runs even when the TLS handshake failed. done_ becomes true only after both helper
  // threads are joined.
  sock_.Shutdown();
  // Frees the producer name this connection holds, so another connection can claim it.
  if (producer_claim_ != 0) cluster_->ReleaseProducerName(producer_claim_);
  {
    std::lock_guard<std::mutex> lock(dcp_mu_);
    stop_ = true;
  }
  dcp_cv_.notify_all();
  delay_cv_.notify_all();
  if (producer_.joinable()) producer_.join();
  if (sender_.joinable()) sender_.join();
  done_.store(true);
}

// out_ is cleared even when the write fails. False ends Run's read loop.
bool KvConnection::Flush() {
  if (out_.empty()) return true;
  bool ok = sock_.WriteAll(out_);
  out_.clear();
  return ok;
}

// In delay mode the packet is built in a private string and queued with the due time req_start_
// plus the configured delay. With durations negotiated, the flexible response magic carries the
// microseconds elapsed since req_start_.
void KvConnection::Respond(const kv::PacketView& req, uint16_t status, std::string_view extras,
                           std::string_view key, std::string_view value, uint8_t datatype,
                           uint64_t cas) {
  // Recorded even for a dropped answer, so Log shows the status the request got.
  last_status_ = status;
  if (mode_ == AnswerMode::kDrop) return;
  std::string* out = &out_;
  std::string delayed;
  if (mode_ == AnswerMode::kDelay) out = &delayed;
  if (f_durations_) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - req_start_);
    kv::AppendPacket(*out, kv::kMagicFlexResponse, req.opcode, datatype, status, req.opaque, cas,
                     extras, key, value, kv::DurationFrame(static_cast<uint64_t>(us.count())));
  } else {
    kv::AppendPacket(*out, kv::kMagicResponse, req.opcode, datatype, status, req.opaque, cas,
                     extras, key, value);
  }
  if (mode_ == AnswerMode::kDelay) {
    auto due = req_start_ + std::chrono::milliseconds(faults_.answer_delay_ms);
    {
      std::lock_guard<std::mutex> lock(delay_mu_);
      delayed_.emplace_back(due, std::move(delayed));
      // The sender thread starts with the first delayed answer and runs until stop_.
      if (!sender_.joinable()) sender_ = std::thread([this] { SendLoop(); });
    }
    delay_cv_.notify_all();
  }
}

// Holds delay_mu_ except while writing. Waits are capped at 100 ms, so stop_ is seen within that
// time even without a notify. Only the front entry is checked, so a later entry waits behind it.
void KvConnection::SendLoop() {
  std::unique_lock<std::mutex> lock(delay_mu_);
  for (;;) {
    bool stopping;
    {
      std::lock_guard<std::mutex> dl(dcp_mu_);
      stopping = stop_;
    }
    if (stopping) return;
    if (delayed_.empty()) {
      delay_cv_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    auto due = delayed_.front().first;
    if (Clock::now() < due) {
      delay_cv_.wait_until(lock, std::min(due, Clock::now() + std::chrono::milliseconds(100)));
      continue;
    }
    std::string bytes = std::move(delayed_.front().second);
    delayed_.pop_front();
    // The lock is dropped during the write, so the reader can keep queueing delayed answers.
    lock.unlock();
    bool ok = sock_.WriteAll(bytes);
    lock.lock();
    // A failed write ends the thread, and the answers still queued are never sent.
    if (!ok) return;
  }
}

// Data opcodes are logged only when the cluster asks for it. The status is the last one passed to
// Respond.
void KvConnection::Log(const kv::PacketView& p) {
  if (IsDataOp(p.opcode) && !cluster_->LogDataRequests()) return;
  RequestRecord r;
  r.service = service_;
  r.node = node_;
  r.op = kv::CommandName(p.opcode);
  r.key = std::string(p.key);
  r.bucket = bucket_name_;
  r.partition = p.vbucket;
  r.status = last_status_;
  r.user = user_;
  cluster_->LogRequest(std::move(r));
}

// Returns false to close the connection. The fault-driven closes return before any answer or log
// entry.
bool KvConnection::Handle(const kv::PacketView& p) {
  if (p.IsResponse()) {
    // A client's answer to a no-op clears the deadline that ProduceLoop enforces.
    if (p.opcode == op::kDcpNoop) noop_answer_due_.store(0);
    return true;  // nothing else to do for an answer
  }
  // faults_ is copied again only when the cluster's version counter changes.
  uint64_t version = cluster_->FaultsVersion();
  if (version != faults_version_) {
    faults_ = cluster_->Faults();
    faults_version_ = version;
  }
  const FaultSpec& faults = faults_;
  // The clock is read only when an answer needs it (durations, delays).
  if (f_durations_ || faults.answer_delay_ms > 0 || p.opcode == op::kHello) {
    req_start_ = Clock::now();
  }
  last_status_ = 0;
  mode_ = AnswerMode::kNow;
  bool close_after = false;
  ++packets_;
  // close_claimed_ makes this connection ask ClaimConnectionClose at most once. If the claim is
  // refused, the connection keeps serving.
  if (faults.close_after_packets > 0 && packets_ >= faults.close_after_packets && !close_claimed_) {
    close_claimed_ = true;
    if (cluster_->ClaimConnectionClose()) return false;
  }
  if (faults.close_on_opcodes.count(p.opcode) && cluster_->ClaimOpcodeClose()) return false;
  // silent_ drops every answer, including answers to requests that are not data operations.
  if (silent_.load() || faults.silent_opcodes.count(p.opcode)) {
    mode_ = AnswerMode::kDrop;
  } else if (IsDataOp(p.opcode)) {
    if (faults.drop_answer_fraction > 0 &&
        cluster_->Draw(drop_counter_, faults.drop_answer_fraction)) {
      mode_ = AnswerMode::kDrop;
    } else if (faults.answer_delay_ms > 0) {
      mode_ = AnswerMode::kDelay;
    }
  }
  // The mode is already set, so an answer to an over-long key can itself be dropped or delayed.
  if (IsDataOp(p.opcode) && p.key.size() > kMaxKeyLength) {
    Respond(p, status::kInvalidArgs);
    Log(p);
    return true;
  }
  switch (p.opcode) {
    case op::kHello:
      OnHello(p);
      break;
    case op::kNoop:
      Respond(p, status::kSuccess);
      break;
    case op::kGetErrorMap:
      // The request body must be a 2-byte version other than zero.
      if (p.value.size() != 2 || kv::Get16(p.value.data()) == 0) {
        Respond(p, status::kInvalidArgs);
      } else {
        Respond(p, status::kSuccess, {}, {}, cluster_->ErrorMapJson(), kJson);
      }
      break;
    case op::kSaslListMechs:
      Respond(p, status::kSuccess, {}, {}, cluster_->SaslMechanisms());
      break;
    case op::kSaslAuth:
      OnSaslAuth(p);
      break;
    case op::kSaslStep:
      OnSaslStep(p);
      break;
    case op::kSelectBucket:
      OnSelectBucket(p);
      break;
    case op::kGetClusterConfig: {
      // An empty configuration, from no bucket selected or from the cluster, is answered as "no
      // bucket".
      std::string cfg = bucket_ ? cluster_->BucketConfigJson(bucket_name_, node_, true) : "";
      if (cfg.empty()) {
        Respond(p, status::kNoBucket);
      } else {
        Respond(p, status::kSuccess, {}, {}, cfg, kJson);
      }
      break;
    }
    case op::kGet:
      OnGet(p);
      break;
    case op::kSet:
    case op::kAdd:
    case op::kReplace:
    case op::kDelete:
    case op::kSetWithMeta:
    case op::kDelWithMeta:
      OnWrite(p);
      // The answer goes out with the batch's others before the connection closes.
      close_after = faults.close_after_write_nodes.count(node_) > 0;
      break;
    case op::kStat:
      OnStat(p);
      break;
    case op::kGetAllVbSeqnos:
      OnAllVbSeqnos(p);
      break;
    case op::kDcpOpen:
      OnDcpOpen(p);
      break;
    case op::kDcpControl:
      OnDcpControl(p);
      break;
    case op::kDcpStreamReq:
      OnStreamRequest(p);
      break;
    case op::kDcpGetFailoverLog:
      OnFailoverLog(p);
      break;
    case op::kDcpCloseStream:
      OnCloseStream(p);
      break;
    case op::kDcpBufferAck:
      OnBufferAck(p);
      return true;  // never answered, not logged
    default:
      Respond(p, status::kUnknownCommand);
      break;
  }
  Log(p);
  return !close_after;
}

// Each feature is handled once. Only features the cluster offers are echoed, in request order; a
// trailing odd byte is ignored. The flags are reset first, so a second HELLO replaces the first.
void KvConnection::OnHello(const kv::PacketView& p) {
  std::string accepted;
  std::vector<uint16_t> seen;
  const auto& features = cluster_->HelloFeatures();
  f_tokens_ = f_snappy_ = f_durations_ = false;
  for (size_t i = 0; i + 1 < p.value.size(); i += 2) {
    uint16_t f = kv::Get16(p.value.data() + i);
    if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
    seen.push_back(f);
    if (std::find(features.begin(), features.end(), f) == features.end()) continue;
    kv::Put16(accepted, f);
    if (f == 0x04) f_tokens_ = true;
    if (f == 0x0a) f_snappy_ = true;
    if (f == 0x0f) f_durations_ = true;
  }
  // Atomic because the producer thread reads it to choose compression.
  snappy_for_dcp_.store(f_snappy_);
  // The HELLO answer itself goes out in the form negotiated by it.
  Respond(p, status::kSuccess, {}, {}, accepted);
}

// Selects a bucket only when none is selected yet and the user name is also the name of a bucket
// the user may access.
void KvConnection::LoggedIn(const std::string& user) {
  authed_ = true;
  user_ = user;
  // The old credential path: a bucket's own name and password select it.
  if (!bucket_ && cluster_->MayAccess(user, user)) {
    if (auto b = cluster_->FindBucket(user)) {
      bucket_ = b;
      bucket_name_ = user;
    }
  }
}

bool KvConnection::LoginRefused() const {
  return faults_.refuse_auth || faults_.refuse_login_nodes.count(node_) > 0;
}

// Any new attempt discards an unfinished SCRAM exchange. The fault refusal is checked before the
// mechanism.
void KvConnection::OnSaslAuth(const kv::PacketView& p) {
  std::string mech(p.key);
  scram_.reset();
  // Spaces around both sides make the match cover whole words only: " SCRAM-SHA1 " does not match
  // inside " SCRAM-SHA1X ".
  std::string offered = " " + cluster_->SaslMechanisms() + " ";
  if (LoginRefused() || mech.empty() || offered.find(" " + mech + " ") == std::string::npos) {
    Respond(p, status::kAuthError);
    return;
  }
  if (mech == "PLAIN") {
    // authzid NUL user NUL password
    std::string_view v = p.value;
    // The value "\0u1\0pw" gives user "u1" and password "pw"; the authorization id is ignored. A
    // value with fewer than two NULs is refused.
    size_t a = v.find('\0');
    size_t b = a == std::string_view::npos ? a : v.find('\0', a + 1);
    if (b == std::string_view::npos) {
      Respond(p, status::kAuthError);
      return;
    }
    std::string user(v.substr(a + 1, b - a - 1));
    std::string_view password = v.substr(b + 1);
    // ClaimLogin is asked only when the password matches.
    if (!cluster_->Authenticate(user, password) || !cluster_->ClaimLogin()) {
      Respond(p, status::kAuthError);
      return;
    }
    LoggedIn(user);
    Respond(p, status::kSuccess, {}, {}, "Authenticated");
    return;
  }
  auto hash = ScramHashOf(mech);
  if (!hash) {
    Respond(p, status::kAuthError);
    return;
  }
  // The lookup keeps only a weak reference, so the ScramServer does not keep the cluster alive.
  // When the cluster is gone, every user is unknown.
  std::weak_ptr<Cluster> weak = cluster_;
  scram_ = std::make_unique<ScramServer>(
      *hash,
      [weak](std::string_view user) -> std::optional<std::string> {
        auto c = weak.lock();
        return c ? c->PasswordOf(user) : std::nullopt;
      },
      cluster_->ScramIterations());
  scram_mech_ = mech;
  // Start gives the server's first message, or nothing when the client's first message is
  // rejected.
  auto first = scram_->Start(p.value);
  if (!first) {
    scram_.reset();
    Respond(p, status::kAuthError);
    return;
  }
  Respond(p, status::kAuthContinue, {}, {}, *first);
}

// The key must name the mechanism that began the exchange. scram_ is discarded after any step, so
// a second step is refused. The refusal fault is checked again because faults_ may have changed
// since the first message.
void KvConnection::OnSaslStep(const kv::PacketView& p) {
  if (!scram_ || p.key != scram_mech_) {
    Respond(p, status::kAuthError);
    return;
  }
  auto final_msg = scram_->Finish(p.value);
  std::string user = scram_->User();
  scram_.reset();
  if (!final_msg || LoginRefused() || !cluster_->ClaimLogin()) {
    Respond(p, status::kAuthError);
    return;
  }
  LoggedIn(user);
  Respond(p, status::kSuccess, {}, {}, *final_msg);
}

// Checks run in this order: refusal fault or no login gives an access error, an unknown bucket
// gives "not found", then the user's rights are checked.
void KvConnection::OnSelectBucket(const kv::PacketView& p) {
  std::string name(p.key);
  auto b = cluster_->FindBucket(name);
  // A connection that has not logged in has no rights at all: it learns nothing, not even
  // whether the bucket exists.
  if (faults_.refuse_bucket_access || !authed_) {
    Respond(p, status::kAccessError);
    return;
  }
  if (!b) {
    Respond(p, status::kKeyNotFound);
    return;
  }
  if (!cluster_->MayAccess(user_, name)) {
    Respond(p, status::kAccessError);
    return;
  }
  bucket_ = b;
  bucket_name_ = name;
  Respond(p, status::kSuccess);
}

std::string KvConnection::NmvBody() const {
  return cluster_->BucketConfigJson(bucket_name_, node_, true);
}

// The write's result decides the answer. With mutation tokens, the 16 extras bytes are the
// partition UUID followed by the sequence number, both big-endian.
void KvConnection::OnWrite(const kv::PacketView& p) {
  if (!bucket_) {
    Respond(p, status::kNoBucket);
    return;
  }
  if (!cluster_->HasRight(user_, "write")) {
    Respond(p, status::kAccessError);
    return;
  }
  WriteOp w;
  w.key = p.key;
  w.partition = p.vbucket;
  w.node = node_;
  w.tls = service_ == "kv-tls";
  w.datatype = p.datatype;
  std::string inflated;
  w.value = p.value;
  // Compressed values are accepted only when Snappy was negotiated. The announced size is checked
  // against kMaxBody before anything is inflated.
  if (p.datatype & kSnappy) {
    size_t len = 0;
    if (!f_snappy_ || !snappy::GetUncompressedLength(p.value.data(), p.value.size(), &len) ||
        len > kv::kMaxBody || !snappy::Uncompress(p.value.data(), p.value.size(), &inflated)) {
      Respond(p, status::kInvalidArgs);
      return;
    }
    // w.value now refers to `inflated`, which lives until Write returns. The Snappy bit is cleared
    // and any other bits are kept.
    w.value = inflated;
    w.datatype = static_cast<uint8_t>(p.datatype & ~kSnappy);
  }
  const char* ext = p.extras.data();
  switch (p.opcode) {
    case op::kSet:
    case op::kAdd:
    case op::kReplace:
      // Set, add and replace need 8 extras bytes: flags, then expiry.
      if (p.extras.size() != 8 || p.key.empty()) {
        Respond(p, status::kInvalidArgs);
        return;
      }
      w.kind = p.opcode == op::kSet   ? WriteOp::Kind::kSet
               : p.opcode == op::kAdd ? WriteOp::Kind::kAdd
                                      : WriteOp::Kind::kReplace;
      w.flags = kv::Get32(ext);
      w.expiry = kv::Get32(ext + 4);
      w.cas = p.cas;
      break;
    case op::kDelete:
      if (!p.extras.empty() || !p.value.empty() || p.key.empty()) {
        Respond(p, status::kInvalidArgs);
        return;
      }
      w.kind = WriteOp::Kind::kDelete;
      w.cas = p.cas;
      break;
    // Accepted extras sizes are 24, 26 (a zero metadata length), 28 (with options) and 30 or more,
    // where the 2-byte length at offset 28 must cover the rest. For example, 34 bytes are valid
    // only when that length is 4. Sizes 25, 27 and 29 are refused.
    default: {  // with metadata: flags, expiry, rev, cas [, options] [, nmeta + meta]
      size_t n = p.extras.size();
      bool ok = n >= 24 && !p.key.empty();
      size_t meta_at = 0;
      if (ok && n == 26) meta_at = 24;
      if (ok && n >= 28) w.options = kv::Get32(ext + 24);
      if (ok && n >= 30) meta_at = 28;
      if (ok && meta_at) ok = meta_at + 2 + kv::Get16(ext + meta_at) == n;
      if (ok && !meta_at) ok = n == 24 || n == 28;
      if (!ok) {
        Respond(p, status::kInvalidArgs);
        return;
      }
      w.kind = p.opcode == op::kSetWithMeta ? WriteOp::Kind::kSetWithMeta
                                            : WriteOp::Kind::kDeleteWithMeta;
      w.flags = kv::Get32(ext);
      w.expiry = kv::Get32(ext + 4);
      w.rev_seqno = kv::Get64(ext + 8);
      w.cas = kv::Get64(ext + 16);
      break;
    }
  }
  // A "not my partition" answer carries this node's configuration, so the client can find the
  // owner.
  WriteResult r = bucket_->Write(w);
  if (r.status == status::kNotMyVbucket) {
    Respond(p, r.status, {}, {}, NmvBody(), kJson);
    return;
  }
  if (r.status != status::kSuccess) {
    Respond(p, r.status);
    return;
  }
  if (f_tokens_) {
    char tok[16];
    PutBE(tok, r.partition_uuid, 8);
    PutBE(tok + 8, r.seqno, 8);
    Respond(p, status::kSuccess, std::string_view(tok, 16), {}, {}, 0, r.cas);
  } else {
    Respond(p, status::kSuccess, {}, {}, {}, 0, r.cas);
  }
}

// A memcached bucket has no partitions, so it gets no ownership check.
void KvConnection::OnGet(const kv::PacketView& p) {
  if (!bucket_) {
    Respond(p, status::kNoBucket);
    return;
  }
  if (!bucket_->IsMemcached() &&
      (p.vbucket >= bucket_->NumPartitions() || !bucket_->IsActiveOn(p.vbucket, node_))) {
    Respond(p, status::kNotMyVbucket, {}, {}, NmvBody(), kJson);
    return;
  }
  auto doc = bucket_->Get(p.key);
  if (!doc) {
    Respond(p, status::kKeyNotFound);
    return;
  }
  char flags[4];
  PutBE(flags, doc->flags, 4);
  // The document's flags go back as 4 big-endian extras bytes.
  Respond(p, status::kSuccess, std::string_view(flags, 4), {}, doc->value, doc->datatype, doc->cas);
}

// Each statistic is its own answer with key and value, and an empty success answer ends the list.
// Only the empty group and the "vbucket-details" groups exist.
void KvConnection::OnStat(const kv::PacketView& p) {
  std::string_view group = p.key;
  std::vector<std::pair<std::string, std::string>> stats;
  if (!cluster_->HasRight(user_, "stats")) {
    Respond(p, status::kAccessError);
    return;
  }
  // "vbucket-details 5" lists partition 5 only. Without a suffix, with only the space, or with a
  // suffix not after a space, every partition this node holds is listed, replicas included.
  if (group.rfind("vbucket-details", 0) == 0) {
    if (!bucket_) {
      Respond(p, status::kNoBucket);
      return;
    }
    int only = -1;
    if (group.size() > 16 && group[15] == ' ') {
      auto v = ParseU64(group.substr(16));
      if (!v) {
        Respond(p, status::kInvalidArgs);
        return;
      }
      only = static_cast<int>(*v);
    }
    if (!bucket_->IsMemcached()) {
      for (int vb = 0; vb < bucket_->NumPartitions(); ++vb) {
        if (only >= 0 && vb != only) continue;
        PartitionInfo info = bucket_->Partition(static_cast<uint16_t>(vb));
        bool active = info.active_node == node_;
        bool replica = std::find(info.replica_nodes.begin(), info.replica_nodes.end(), node_) !=
                       info.replica_nodes.end();
        if (!active && !replica) continue;
        std::string name = "vb_" + std::to_string(vb);
        stats.emplace_back(name, active ? "active" : "replica");
        stats.emplace_back(name + ":high_seqno", std::to_string(info.high_seqno));
        stats.emplace_back(name + ":purge_seqno", std::to_string(info.purge_seqno));
        stats.emplace_back(name + ":uuid", std::to_string(info.uuid));
        stats.emplace_back(name + ":num_items", std::to_string(info.items));
      }
    }
  } else if (group.empty()) {
    // The default group works without a selected bucket and then counts zero items.
    stats.emplace_back("pid", "1");
    stats.emplace_back("version", cluster_->Node(node_).version);
    stats.emplace_back("curr_items", std::to_string(bucket_ ? bucket_->LiveCount() : 0));
  } else {
    Respond(p, status::kKeyNotFound);
    return;
  }
  for (const auto& [k, v] : stats) Respond(p, status::kSuccess, {}, k, v);
  Respond(p, status::kSuccess);
}

// The value is a run of 2-byte partition numbers, each followed by its 8-byte high sequence
// number, for active partitions only. A memcached bucket gets an empty value.
void KvConnection::OnAllVbSeqnos(const kv::PacketView& p) {
  if (!bucket_) {
    Respond(p, status::kNoBucket);
    return;
  }
  std::string value;
  if (!bucket_->IsMemcached()) {
    for (int vb = 0; vb < bucket_->NumPartitions(); ++vb) {
      if (!bucket_->IsActiveOn(static_cast<uint16_t>(vb), node_)) continue;
      kv::Put16(value, static_cast<uint16_t>(vb));
      kv::Put64(value, bucket_->HighSeqno(static_cast<uint16_t>(vb)));
    }
  }
  Respond(p, status::kSuccess, {}, {}, value);
}

// The producer thread starts on the first successful open and the producer name is claimed once. A
// later open on the same connection changes neither and is simply answered.
void KvConnection::OnDcpOpen(const kv::PacketView& p) {
  if (!bucket_) {
    Respond(p, status::kNoBucket);
    return;
  }
  if (bucket_->IsMemcached()) {
    Respond(p, status::kNotSupported);
    return;
  }
  if (p.extras.size() != 8) {
    Respond(p, status::kInvalidArgs);
    return;
  }
  if (!cluster_->HasRight(user_, "stream")) {
    Respond(p, status::kAccessError);
    return;
  }
  uint32_t flags = kv::Get32(p.extras.data() + 4);
  if (!(flags & 0x01)) {  // only producers are emulated
    Respond(p, status::kNotSupported);
    return;
  }
  if (!dcp_open_) {
    {
      std::lock_guard<std::mutex> lock(dcp_mu_);
      // The first no-op falls due one interval after the open.
      last_noop_ = Clock::now();
    }
    try {
      producer_ = std::thread([this] { ProduceLoop(); });
    } catch (const std::system_error&) {
      // Out of threads: a node answers "temporary failure", it does not go down.
      Respond(p, status::kTmpFail);
      return;
    }
    dcp_open_ = true;
  }
  // Producer names are unique per node and bucket: a new one with the same
  // name replaces (closes) the connection that held it.
  if (producer_claim_ == 0) {
    // When another connection claims the same name, this callback shuts this connection down.
    producer_claim_ = cluster_->ClaimProducerName(node_, bucket_name_, std::string(p.key),
                                                  [this] { Shutdown(); });
  }
  Respond(p, status::kSuccess);
}

// Settings are changed under dcp_mu_ because the producer reads them. The notify lets it act on
// them at once, for example on a larger buffer.
void KvConnection::OnDcpControl(const kv::PacketView& p) {
  if (!dcp_open_) {
    Respond(p, status::kInvalidArgs);
    return;
  }
  std::string_view k = p.key, v = p.value;
  uint16_t st = status::kSuccess;
  {
    std::lock_guard<std::mutex> lock(dcp_mu_);
    if (k == "enable_noop") {
      if (v == "true" || v == "false") {
        noop_enabled_ = v == "true";
        last_noop_ = Clock::now();
      } else {
        st = status::kInvalidArgs;
      }
    } else if (k == "set_noop_interval") {
      auto n = ParseU64(v);
      // The interval must be 1 to 3600 seconds.
      if (n && *n > 0 && *n <= 3600) {
        noop_interval_s_ = static_cast<int>(*n);
      } else {
        st = status::kInvalidArgs;
      }
    } else if (k == "connection_buffer_size") {
      auto n = ParseU64(v);
      if (n) {
        // A size of 0 turns flow control off, because the producer checks buffer_size_ > 0.
        buffer_size_ = *n;
      } else {
        st = status::kInvalidArgs;
      }
    } else if (k == "enable_expiry_opcode") {
      if (v == "true" || v == "false") {
        expiry_opcode_ = v == "true";
      } else {
        st = status::kInvalidArgs;
      }
    } else if (k == "force_value_compression" || k == "supports_cursor_dropping" ||
               k == "supports_hifi_MFU" || k == "send_stream_end_on_client_close_stream" ||
               k == "set_priority" || k == "enable_ext_metadata" ||
               k == "enable_value_compression") {
      // Accepted without changing what this producer sends.
    } else {
      st = status::kInvalidArgs;
    }
  }
  dcp_cv_.notify_all();
  Respond(p, st);
}

// Extras layout: flags at 0, start seqno at 8, end at 16, partition UUID at 24, snapshot start at
// 32 and end at 40, each big-endian. A partition can have only one stream per connection.
void KvConnection::OnStreamRequest(const kv::PacketView& p) {
  if (!bucket_ || !dcp_open_) {
    Respond(p, bucket_ ? status::kInvalidArgs : status::kNoBucket);
    return;
  }
  if (p.extras.size() != 48) {
    Respond(p, status::kInvalidArgs);
    return;
  }
  const char* e = p.extras.data();
  uint32_t flags = kv::Get32(e);
  uint64_t start = kv::Get64(e + 8), end = kv::Get64(e + 16), uuid = kv::Get64(e + 24);
  uint64_t snap_start = kv::Get64(e + 32), snap_end = kv::Get64(e + 40);
  uint16_t vb = p.vbucket;
  if (vb >= bucket_->NumPartitions() || !bucket_->IsActiveOn(vb, node_)) {
    Respond(p, status::kNotMyVbucket, {}, {}, NmvBody(), kJson);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(dcp_mu_);
    if (streams_.count(vb)) {
      Respond(p, status::kKeyExists);
      return;
    }
  }
  PartitionInfo info = bucket_->Partition(vb);
  if (flags & 0x04) end = info.high_seqno;  // "latest"
  // For example, start 10 with snapshot 5..20 passes. Snapshot 12..20 or 0..9 gives a range error.
  if (start > end || snap_start > start || start > snap_end) {
    Respond(p, status::kRangeError);
    return;
  }
  auto rollback = [&](uint64_t to) {
    char v[8];
    PutBE(v, to, 8);
    Respond(p, status::kRollback, {}, {}, std::string_view(v, 8));
  };
  if (faults_.dcp_rollback) {
    rollback(0);
    return;
  }
  // Rollback rules: a start beyond what the partition holds, a partition UUID
  // unknown to the failover log, or a snapshot that reaches past the end of
  // the branch named by that UUID.
  if (start > 0 || (uuid != 0 && (flags & 0x20))) {
    if (start > info.high_seqno) {
      rollback(info.high_seqno);
      return;
    }
    // The code reads the failover log newest first, so entry i-1 gives the seqno where the branch
    // of entry i ended. With log [(B,100),(A,0)] and high seqno 150, UUID A gives upper 100, and
    // start 120 rolls back to min(snapshot start, 100).
    size_t i = 0;
    while (i < info.failover_log.size() && info.failover_log[i].uuid != uuid) ++i;
    if (i == info.failover_log.size()) {
      rollback(0);
      return;
    }
    uint64_t upper = i == 0 ? info.high_seqno : info.failover_log[i - 1].seqno;
    if (snap_end > upper || start > upper) {
      rollback(std::min(snap_start, upper));
      return;
    }
  }
  std::string log;
  for (const auto& f : info.failover_log) {
    kv::Put64(log, f.uuid);
    kv::Put64(log, f.seqno);
  }
  Respond(p, status::kSuccess, {}, {}, log);
  if (mode_ == AnswerMode::kDrop) return;  // an unanswered request opens no stream
  // The answer must precede the stream's first packet.
  Flush();
  {
    std::lock_guard<std::mutex> lock(dcp_mu_);
    Stream s;
    s.vb = vb;
    s.opaque = p.opaque;
    s.start = start;
    s.end = end;
    // The stream is added only after the flush above, so the producer cannot send before the
    // answer is out. It starts unopened and marked first, so its first marker begins at the
    // requested start.
    s.cursor = start;
    streams_[vb] = s;
  }
  dcp_cv_.notify_all();
}

// Unlike a stream request, this also answers for partitions the node holds as a replica. A
// memcached bucket or an out-of-range partition gets "not my partition" without a configuration
// body.
void KvConnection::OnFailoverLog(const kv::PacketView& p) {
  if (!bucket_) {
    Respond(p, status::kNoBucket);
    return;
  }
  uint16_t vb = p.vbucket;
  if (!cluster_->HasRight(user_, "failover_log")) {
    Respond(p, status::kAccessError);
    return;
  }
  if (bucket_->IsMemcached() || vb >= bucket_->NumPartitions()) {
    Respond(p, status::kNotMyVbucket);
    return;
  }
  PartitionInfo info = bucket_->Partition(vb);
  bool held = info.active_node == node_ ||
              std::find(info.replica_nodes.begin(), info.replica_nodes.end(), node_) !=
                  info.replica_nodes.end();
  if (!held) {
    Respond(p, status::kNotMyVbucket, {}, {}, NmvBody(), kJson);
    return;
  }
  std::string log;
  for (const auto& f : info.failover_log) {
    kv::Put64(log, f.uuid);
    kv::Put64(log, f.seqno);
  }
  Respond(p, status::kSuccess, {}, {}, log);
}

// Removing the entry under dcp_mu_ stops the producer from serving it. No stream-end packet is
// sent for a stream the client closes.
void KvConnection::OnCloseStream(const kv::PacketView& p) {
  size_t erased;
  {
    std::lock_guard<std::mutex> lock(dcp_mu_);
    erased = streams_.erase(p.vbucket);
  }
  Respond(p, erased ? status::kSuccess : status::kKeyNotFound);
}

// Extras of the wrong size are ignored without an answer. The count never drops below zero: with
// 100 unacknowledged bytes, an acknowledgement of 150 gives 0. The notify wakes a producer that is
// blocked on the buffer.
void KvConnection::OnBufferAck(const kv::PacketView& p) {
  if (p.extras.size() != 4) return;
  uint32_t n = kv::Get32(p.extras.data());
  {
    std::lock_guard<std::mutex> lock(dcp_mu_);
    unacked_ = n >= unacked_ ? 0 : unacked_ - n;
  }
  dcp_cv_.notify_all();
}

// Distorts one mutation according to the configured kind. An unknown kind sends a plain mutation
// whose flags and expiry are zero.
void KvConnection::AppendMalformed(const Stream& s, const Document& d, std::string& out,
                                   const FaultSpec& faults) {
  char ext[31] = {};
  PutBE(ext, d.seqno, 8);
  PutBE(ext + 8, d.rev_seqno, 8);
  const std::string& kind = faults.dcp_malformed_kind;
  uint16_t vb = s.vb;
  std::string_view extras(ext, 31), value = d.value;
  uint8_t datatype = d.datatype;
  std::string claim;
  if (kind == "short_extras") {
    extras = std::string_view(ext, 8);
  } else if (kind == "foreign_partition") {
    // The next partition, wrapping to partition 0 after the last.
    vb = static_cast<uint16_t>((s.vb + 1) % bucket_->NumPartitions());
  } else if (kind == "beyond_map") {
    vb = static_cast<uint16_t>(bucket_->NumPartitions() + 100);
  } else if (kind == "snappy_claim") {
    claim = std::string("\xfe\xff\xff\xff\x0f", 5) + "x";  // varint: about 4 GiB
    value = claim;
    datatype |= kSnappy;
  }
  const size_t start = out.size();
  kv::AppendPacket(out, kv::kMagicRequest, op::kDcpMutation, datatype, vb, s.opaque, d.cas, extras,
                   d.key, kind == "oversized_body" ? std::string_view() : value);
  if (kind == "oversized_body") {
    // The header announces about 4 GiB; only the extras and the key follow, and nothing
    // more is sent on this connection.
    PutBE(out.data() + start + 8, 0xfffffff0u, 4);
    // silent_ stops both the producer and every further answer from Handle.
    silent_ = true;
  }
}

// Returns false after appending a stream-end packet, and the caller then erases the stream. Every
// appended byte counts toward unacked_ for flow control.
bool KvConnection::ProduceStream(Stream& s, std::string& out, const FaultSpec& faults,
                                 Compression compression, uint64_t* budget) {
  auto end_stream = [&](uint32_t code) {
    char ext[4];
    PutBE(ext, code, 4);
    size_t before = out.size();
    kv::AppendPacket(out, kv::kMagicRequest, op::kDcpStreamEnd, 0, s.vb, s.opaque, 0,
                     std::string_view(ext, 4), {}, {});
    unacked_ += out.size() - before;
    return false;
  };
  if (!s.in_snapshot) {
    if (s.cursor >= s.end) return end_stream(0);
    uint64_t high = bucket_->HighSeqno(s.vb);
    // Nothing new is in the partition, so the stream stays and is polled again.
    if (high <= s.cursor) return true;  // wait for new mutations
    s.snap_end = std::min(s.end, high);
    // Limits a snapshot's size: start 0, span 100 and high seqno 500 give a first snapshot of
    // 0..100.
    if (faults.dcp_snapshot_span > 0) {
      s.snap_end = std::min(s.snap_end, (s.first ? s.start : s.cursor) + faults.dcp_snapshot_span);
    }
    char ext[20];
    PutBE(ext, s.first ? s.start : s.cursor + 1, 8);
    PutBE(ext + 8, s.snap_end, 8);
    PutBE(ext + 16, s.first ? 0x02 : 0x01, 4);  // disk snapshot first, memory ones after
    size_t before = out.size();
    kv::AppendPacket(out, kv::kMagicRequest, op::kDcpSnapshotMarker, 0, s.vb, s.opaque, 0,
                     std::string_view(ext, 20), {}, {});
    unacked_ += out.size() - before;
    s.in_snapshot = true;
    s.first = false;
  }
  // At most 256 items per call, and no more than the round's budget.
  size_t limit = static_cast<size_t>(std::min<uint64_t>(256, *budget));
  if (limit == 0) return true;
  // The cluster is asked once this stream reaches the limit. If the claim is refused, ends_early
  // becomes false and it is never asked again.
  if (faults.dcp_end_early_after >= 0 && s.ends_early) {
    if (s.items >= faults.dcp_end_early_after) {
      s.ends_early = cluster_->ClaimEarlyEnd();
      if (s.ends_early) return end_stream(faults.dcp_end_early_status);
    } else {
      // For example, a limit of 10 with 7 items already sent allows 3 more before the claim.
      limit = std::min<size_t>(limit, static_cast<size_t>(faults.dcp_end_early_after - s.items));
    }
  }
  size_t visited = 0;
  bool stopped = false;
  std::string packed;
  // Scan returns the last seqno visited. A false return from the callback stops it.
  uint64_t last = bucket_->Scan(s.vb, s.cursor, s.snap_end, limit, [&](const Document& d) {
    ++visited;
    size_t before = out.size();
    if (!faults.dcp_malformed_key.empty() && d.key == faults.dcp_malformed_key) {
      AppendMalformed(s, d, out, faults);
      unacked_ += out.size() - before;
      stopped = silent_;
      return !stopped;
    }
    std::string_view value = d.value;
    uint8_t datatype = d.datatype;
    // Without the expiry opcode a consumer learns of an expiry as a deletion.
    const bool expiration = d.state == DocState::kExpired && expiry_opcode_;
    const bool deletion =
        d.state == DocState::kDeleted || (d.state == DocState::kExpired && !expiry_opcode_);
    // An expired item never carries a value.
    if (d.state == DocState::kExpired) value = {};
    if (compression != Compression::kNone && !expiration && !value.empty() &&
        (compression == Compression::kAlways || value.size() > 32)) {
      snappy::Compress(value.data(), value.size(), &packed);
      if (compression == Compression::kAlways || packed.size() < value.size()) {
        value = packed;
        datatype |= kSnappy;
      }
    }
    // An expired item keeps only the Snappy bit; an expiration packet always has datatype 0.
    if (d.state == DocState::kExpired) datatype = static_cast<uint8_t>(datatype & kSnappy);
    char ext[31] = {};
    PutBE(ext, d.seqno, 8);
    PutBE(ext + 8, d.rev_seqno, 8);
    if (expiration) {
      kv::AppendPacket(out, kv::kMagicRequest, op::kDcpExpiration, 0, s.vb, s.opaque, d.cas,
                       std::string_view(ext, 18), d.key, {});
    } else if (deletion) {
      kv::AppendPacket(out, kv::kMagicRequest, op::kDcpDeletion, datatype, s.vb, s.opaque, d.cas,
                       std::string_view(ext, 18), d.key, value);
    } else {
      PutBE(ext + 16, d.flags, 4);
      PutBE(ext + 20, d.expiry, 4);
      kv::AppendPacket(out, kv::kMagicRequest, op::kDcpMutation, datatype, s.vb, s.opaque, d.cas,
                       std::string_view(ext, 31), d.key, value);
    }
    unacked_ += out.size() - before;
    // Flow control: stop at the packet that fills the connection buffer.
    stopped = buffer_size_ > 0 && unacked_ >= buffer_size_;
    return !stopped;
  });
  // The budget never drops below zero.
  s.items += static_cast<int64_t>(visited);
  items_sent_ += visited;
  *budget -= std::min<uint64_t>(*budget, visited);
  // Fewer items than the limit, with no flow-control stop, means the snapshot is finished, so the
  // cursor jumps to its end. Otherwise the cursor resumes from the last seqno sent.
  s.cursor = visited < limit && !stopped ? s.snap_end : last;
  // A finished snapshot makes the next call open a new marker, or end the stream at its end seqno.
  if (s.cursor >= s.snap_end) {
    s.in_snapshot = false;
    if (s.cursor >= s.end) return end_stream(0);
  }
  return true;
}

// The deadline is stored as a steady-clock tick count; 0 means no no-op answer is awaited.
bool KvConnection::NoopOverdue() const {
  const int64_t due = noop_answer_due_.load();
  return due != 0 && Clock::now().time_since_epoch().count() >= due;
}

// Holds dcp_mu_ except while writing or waiting. Fault settings are read fresh each round.
void KvConnection::ProduceLoop() {
  std::unique_lock<std::mutex> lock(dcp_mu_);
  std::string out;
  while (!stop_) {
    FaultSpec faults = cluster_->Faults();
    // A stall is claimed once. If it is refused, stall_spared_ keeps this connection from asking
    // again and from counting toward that stall limit.
    if (!silent_ && !stall_spared_ && faults.dcp_stall_after_items >= 0 &&
        items_sent_ >= static_cast<uint64_t>(faults.dcp_stall_after_items) && !streams_.empty()) {
      silent_.store(cluster_->ClaimDcpStall());
      stall_spared_ = !silent_.load();
    }
    if (silent_) {
      // Still connected, but nothing more is sent: the client has to notice by itself.
      dcp_cv_.wait(lock, [&] { return stop_; });
      break;
    }
    // Closing the socket also makes the reader's next read fail.
    if (faults.dcp_close_after_items >= 0 &&
        items_sent_ >= static_cast<uint64_t>(faults.dcp_close_after_items) && !streams_.empty()) {
      sock_.Shutdown();
      break;
    }
    auto now = Clock::now();
    if (NoopOverdue()) {
      // As a data service does with a consumer that stopped answering.
      cluster_->CountNoopTimeout();
      sock_.Shutdown();
      break;
    }
    if (noop_enabled_ && now - last_noop_ >= std::chrono::seconds(noop_interval_s_)) {
      kv::AppendPacket(out, kv::kMagicRequest, op::kDcpNoop, 0, 0, noop_opaque_++, 0, {}, {}, {});
      last_noop_ = now;
      ++noops_sent_;
      // Answered or not, the next is due an interval later: the answer is due by then.
      if (noop_answer_due_.load() == 0) {
        noop_answer_due_.store(
            (now + std::chrono::seconds(noop_interval_s_)).time_since_epoch().count());
      }
    }
    // A forced switch compresses every value; a negotiated one only values it shrinks.
    Compression compression = faults.dcp_force_compression ? Compression::kAlways
                              : snappy_for_dcp_.load()     ? Compression::kWhenSmaller
                                                           : Compression::kNone;
    bool blocked = false;
    // Items this round may send before a close or a stall is due.
    uint64_t budget = ~uint64_t{0};
    // For example, closing after 100 items with 95 sent leaves a budget of 5. A limit already
    // passed gives 0, because the inner min keeps the subtraction from wrapping.
    const int64_t stall_limit = stall_spared_ ? -1 : faults.dcp_stall_after_items;
    for (int64_t limit : {faults.dcp_close_after_items, stall_limit}) {
      if (limit >= 0) {
        budget = std::min(budget, static_cast<uint64_t>(limit) -
                                      std::min(items_sent_, static_cast<uint64_t>(limit)));
      }
    }
    // No items are sent until the configured number of no-ops has gone out.
    const bool held = noops_sent_ < faults.dcp_hold_noops;
    for (auto it = streams_.begin();
         !held && !silent_ && it != streams_.end() && out.size() < kProduceChunk;) {
      // Checked before each stream, so one stream may overfill the buffer by a packet, but the
      // next stream then waits.
      if (buffer_size_ > 0 && unacked_ >= buffer_size_) {
        blocked = true;
        break;
      }
      if (ProduceStream(it->second, out, faults, compression, &budget)) {
        ++it;
      } else {
        it = streams_.erase(it);
      }
    }
    if (!out.empty()) {
      std::string batch;
      batch.swap(out);
      // A consumer that reads nothing for a while may still be about to; one that stopped
      // answering the no-ops is closed, even while this write waits for it. A no-op that
      // falls due meanwhile waits behind these bytes, and its answer is due an interval
      // after it.
      const bool noops = noop_enabled_;
      const auto interval = std::chrono::seconds(noop_interval_s_);
      const auto next_noop = last_noop_ + interval;
      // Besides an overdue no-op answer, the write is abandoned when no-ops are on, none awaits an
      // answer, and two intervals have passed since the last one. With an interval of 5 s and the
      // last no-op at t, that is from t + 10 s.
      auto gone = [&] {
        return NoopOverdue() ||
               (noops && noop_answer_due_.load() == 0 && Clock::now() >= next_noop + interval);
      };
      lock.unlock();
      bool ok = sock_.WriteAll(batch, gone);
      lock.lock();
      if (!ok) {
        if (gone()) cluster_->CountNoopTimeout();
        sock_.Shutdown();
        break;
      }
      // After a write, the next round starts at once without waiting.
      continue;
    }
    // Nothing to send: wait for an acknowledgement, a new stream, new
    // mutations (polled) or the next no-op.
    auto wait = std::chrono::milliseconds(streams_.empty() || blocked || held ? 200 : 2);
    if (noop_enabled_) {
      auto due = last_noop_ + std::chrono::seconds(noop_interval_s_);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      // The wait ends when the next no-op is due, and it is zero when that time has already
      // passed.
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    dcp_cv_.wait_for(lock, wait);
  }
}

}  // namespace testcluster
