/*
 * Keeps an in-memory model of a partitioned key-value cluster, with its node table, buckets,
 * users, injected faults and logs. Each Bucket splits its documents into Parts, each with its own
 * mutex, a sequence-ordered map and a key index; Cluster assigns each Part an active node and
 * replicas among the KV nodes and renders bucket configuration JSON from that state. A write
 * passes through routing checks (recording violations), fault injection, conflict checks and
 * Store, then Cluster::AfterWrite, which may trigger a Rebalance. Every configuration change goes
 * through BumpRevision, which raises both the revision shown in configurations and the generation
 * that waiters block on.
 */
#include "testing/cluster/model.h"

#include "testing/cluster/ketama.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace testcluster {

namespace {

// The generator and its mutex are shared by every caller, so draws are serialized; a zero draw is
// redrawn, so callers never receive 0.
uint64_t RandomU64() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  uint64_t v = 0;
  while (v == 0) v = rng();
  return v;
}

// Each 64-bit draw yields up to 16 hex digits, lowest nibble first; for example, 32 digits take
// exactly two draws.
std::string RandomHex(size_t digits) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  while (out.size() < digits) {
    uint64_t v = RandomU64();
    for (int i = 0; i < 16 && out.size() < digits; ++i, v >>= 4) out.push_back(kHex[v & 15]);
  }
  return out;
}

// Wall-clock nanoseconds since the epoch, used by Store as the default CAS for a new document
// version.
uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Returns a reference so SetNodePort can assign through it; the final return is reached only for a
// value outside the listed enumerators.
uint16_t& PortRef(NodeSpec& n, PortKind k) {
  switch (k) {
    case PortKind::kRest:
      return n.rest_port;
    case PortKind::kRestTls:
      return n.rest_tls_port;
    case PortKind::kKv:
      return n.kv_port;
    case PortKind::kKvTls:
      return n.kv_tls_port;
    case PortKind::kViews:
      return n.views_port;
    case PortKind::kViewsTls:
      return n.views_tls_port;
    case PortKind::kIndex:
      return n.index_port;
    case PortKind::kIndexTls:
      return n.index_tls_port;
    case PortKind::kFts:
      return n.fts_port;
    case PortKind::kFtsTls:
      return n.fts_tls_port;
    case PortKind::kQuery:
      return n.query_port;
    case PortKind::kQueryTls:
      return n.query_tls_port;
  }
  return n.rest_port;
}

struct ErrorMapRow {
  uint16_t code;
  const char* name;
  const char* desc;
  std::vector<std::string> attrs;
};

// Built once on first use; ErrorMapJson turns each row into an entry keyed by its code in hex.
const std::vector<ErrorMapRow>& ErrorMapRows() {
  static const std::vector<ErrorMapRow> rows = {
      {0x00, "SUCCESS", "Success", {"success"}},
      {0x01, "KEY_ENOENT", "Not Found", {"item-only"}},
      {0x02, "KEY_EEXISTS", "key already exists, or CAS mismatch", {"item-only"}},
      {0x03, "E2BIG", "Value over maximum size", {"item-only", "invalid-input"}},
      {0x04, "EINVAL", "Invalid packet", {"internal", "invalid-input"}},
      {0x05, "NOT_STORED", "Not stored", {"item-only"}},
      {0x07,
       "NOT_MY_VBUCKET",
       "Server does not own the partition",
       {"fetch-config", "invalid-input"}},
      {0x08, "NO_BUCKET", "Not connected to a bucket", {"conn-state-invalidated"}},
      {0x09, "LOCKED", "Requested resource is locked", {"item-locked", "item-only", "retry-later"}},
      {0x1f, "AUTH_STALE", "Authentication context is stale", {"conn-state-invalidated"}},
      {0x20, "AUTH_ERROR", "Authentication failed", {"conn-state-invalidated", "auth"}},
      {0x21, "AUTH_CONTINUE", "Continue authentication", {"auth", "special-handling"}},
      {0x22, "ERANGE", "Range error", {"invalid-input"}},
      {0x23, "ROLLBACK", "Rollback required", {"special-handling"}},
      {0x24, "EACCESS", "No access", {"support", "conn-state-invalidated"}},
      {0x25, "NOT_INITIALIZED", "Node not initialized", {"temp", "retry-later"}},
      {0x81, "UNKNOWN_COMMAND", "Unknown command", {"support"}},
      {0x82, "ENOMEM", "Out of memory", {"temp", "retry-later"}},
      {0x83, "NOT_SUPPORTED", "Operation not supported", {"support"}},
      {0x84, "EINTERNAL", "Internal error", {"internal"}},
      {0x85, "EBUSY", "System is busy", {"temp", "retry-later"}},
      {0x86, "ETMPFAIL", "Temporary failure", {"temp", "retry-later"}},
  };
  return rows;
}

}  // namespace

// CRC-32 of the key bytes, keeping only the upper 16 bits, so the result lies in 0..65535;
// PartitionOf takes it modulo the partition count, so with 8 partitions only its low 3 bits
// matter.
uint32_t KeyHash(std::string_view key) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
  return static_cast<uint32_t>(crc) >> 16;
}

// Returns an empty string when the spec is acceptable, otherwise a message naming the first
// problem found; nodes are checked before buckets, and the global settings last.
std::string ValidateSpec(const ClusterSpec& spec) {
  // The upper bound of 4 keeps node indexes small enough for the per-node bits in
  // Part::ever_active.
  if (spec.nodes.empty() || spec.nodes.size() > 4) return "a cluster has 1 to 4 nodes";
  for (const auto& n : spec.nodes) {
    if (n.host.rfind("127.0.0.", 0) != 0) return "node host " + n.host + " is not 127.0.0.x";
  }
  std::set<std::string> names;
  for (const auto& b : spec.buckets) {
    if (b.name.empty()) return "a bucket needs a name";
    // The set catches a second bucket with the same name, whatever its other settings.
    if (!names.insert(b.name).second) return "bucket " + b.name + " defined twice";
    if (b.type != "durabin" && b.type != "memcached" && b.type != "ephemeral") {
      return "bucket " + b.name + " has unknown type " + b.type;
    }
    // The upper bound keeps every partition index representable as the uint16_t used by
    // PartitionOf and Write.
    if (b.num_partitions < 1 || b.num_partitions > 65536) {
      return "bucket " + b.name + " needs 1 to 65536 partitions";
    }
    if (b.replicas < 0 || b.replicas > 3) return "bucket " + b.name + " needs 0 to 3 replicas";
  }
  if (spec.scram_iterations < 1) return "scram_iterations must be positive";
  return "";
}

// ---------------------------------------------------------------- Bucket

// Lets the key index be searched with a string_view, without a copy per lookup.
struct KeyHasher {
  using is_transparent = void;
  // Together with std::equal_to<> on the index, the is_transparent tag lets find() take a
  // string_view key directly.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One partition's state, guarded by its own mutex so writes to different partitions do not
// contend.
struct Bucket::Part {
  mutable std::mutex mu;
  // -1 means no node holds the active copy; Write then answers NOT_MY_VBUCKET to any node.
  int active = -1;
  // One slot per configured replica, with -1 where there are too few KV nodes to fill it.
  std::vector<int> replicas;
  std::vector<FailoverEntry> failover;  // newest first
  // Last sequence number handed out; Store increments it before each stored version, so numbers
  // start at 1.
  uint64_t high_seqno = 0;
  uint64_t purge_seqno = 0;
  uint64_t max_cas = 0;
  // Holds only the latest version of each key, including deleted and expired tombstones; Store
  // erases the previous entry.
  std::map<uint64_t, Document> by_seqno;
  std::unordered_map<std::string, uint64_t, KeyHasher, std::equal_to<>> index;  // key -> seqno
  // Number of entries in by_seqno whose state is kLive; Store keeps it in step as versions replace
  // one another.
  size_t live = 0;
  // Set by the first write that the nmv_first_write_per_partition fault rejects, so that fault
  // hits each partition only once.
  bool nmv_fault_done = false;
  // Bit n is set whenever node n becomes active here; Write uses it to tell a stale route from one
  // that was never valid.
  uint32_t ever_active = 0;  // bit per node that has held the active copy
};

// The name is copied from spec before spec is moved at the end. A memcached bucket gets one Part
// whatever num_partitions says, and every Part starts its failover log with a random uuid at seqno
// 0.
Bucket::Bucket(Cluster* cluster, BucketSpec spec)
    : cluster_(cluster), name_(spec.name), memcached_(spec.type == "memcached") {
  if (spec.uuid.empty()) spec.uuid = RandomHex(32);
  int n = memcached_ ? 1 : spec.num_partitions;
  parts_.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<Part>();
    p->failover.push_back({RandomU64(), 0});
    parts_.push_back(std::move(p));
  }
  spec_ = std::move(spec);
}

// Returns a copy under spec_mu_, because EditBucket can change the spec at any time.
BucketSpec Bucket::Spec() const {
  std::lock_guard<std::mutex> lock(spec_mu_);
  return spec_;
}

uint16_t Bucket::PartitionOf(std::string_view key) const {
  return static_cast<uint16_t>(KeyHash(key) % parts_.size());
}

// Caller must hold part.mu. The old version is dropped first so each key has one entry in
// by_seqno. A zero CAS becomes max(now, max_cas + 1), which keeps CAS strictly increasing within
// the partition even when the clock steps back: with max_cas 1000 and a clock reading of 900, the
// new CAS is 1001.
void Bucket::Store(Part& part, Document doc) {
  auto it = part.index.find(doc.key);
  if (it != part.index.end()) {
    auto old = part.by_seqno.find(it->second);
    if (old != part.by_seqno.end()) {
      if (old->second.state == DocState::kLive) --part.live;
      part.by_seqno.erase(old);
    }
  }
  doc.seqno = ++part.high_seqno;
  if (doc.cas == 0) doc.cas = std::max(NowNanos(), part.max_cas + 1);
  part.max_cas = std::max(part.max_cas, doc.cas);
  if (doc.state == DocState::kLive) ++part.live;
  const uint64_t seqno = doc.seqno;
  if (it != part.index.end()) {
    it->second = seqno;
    part.by_seqno.emplace(seqno, std::move(doc));
  } else {
    // The key is copied before doc is moved into the map, because the index needs its own copy of
    // the string.
    std::string key = doc.key;
    part.by_seqno.emplace(seqno, std::move(doc));
    part.index.emplace(std::move(key), seqno);
  }
}

// Routing is checked before any lock, and faults and document rules under the partition lock; the
// result carries the stored CAS, seqno and current partition uuid, or only a status when the write
// is refused.
WriteResult Bucket::Write(const WriteOp& op) {
  WriteResult res;
  // A negative node means the write did not arrive through a node's server, so no routing check
  // applies.
  if (op.node >= 0) {
    if (memcached_) {
      // Memcached buckets are routed by the ketama ring built from the KV ports, plain or TLS as
      // the connection was.
      int owner = cluster_->KetamaNodeOf(op.key, op.tls);
      if (owner != op.node) {
        cluster_->RecordViolation("bucket " + name_ + ": write of \"" + std::string(op.key) +
                                  "\" sent to node " + std::to_string(op.node) +
                                  ", its ketama server is node " + std::to_string(owner));
      }
    } else if (op.partition != PartitionOf(op.key)) {
      // The mismatch is only recorded; the write is still applied to the partition named in the
      // request.
      cluster_->RecordViolation("bucket " + name_ + ": write of \"" + std::string(op.key) +
                                "\" sent for partition " + std::to_string(op.partition) +
                                ", its partition is " + std::to_string(PartitionOf(op.key)));
    }
  }
  uint16_t pid = memcached_ ? 0 : op.partition;
  if (pid >= parts_.size()) {
    res.status = status::kNotMyVbucket;
    return res;
  }
  Part& part = *parts_[pid];
  std::shared_ptr<const FaultSpec> faults;
  // The fault snapshot is taken only when write faults are on, and before the partition lock is
  // taken.
  if (cluster_->WriteFaultsOn()) faults = cluster_->FaultsPtr();
  {
    std::lock_guard<std::mutex> lock(part.mu);
    // Example: after a Rebalance moves partition 5 from node 0 to node 1, a write to node 0 gets
    // NOT_MY_VBUCKET without a violation because bit 0 is set in ever_active; a write to a node
    // that never held partition 5 also records one.
    if (!memcached_ && op.node >= 0 && part.active != op.node) {
      // A node that held the partition once may be named by a configuration the client
      // still holds; any other node was never named for it.
      if (!(part.ever_active & (1u << op.node))) {
        cluster_->RecordViolation("bucket " + name_ + ": write of \"" + std::string(op.key) +
                                  "\" sent to node " + std::to_string(op.node) +
                                  ", which never held partition " + std::to_string(pid));
      }
      res.status = status::kNotMyVbucket;
      return res;
    }
    if (faults) {
      if (faults->nmv_first_write_per_partition && !part.nmv_fault_done) {
        part.nmv_fault_done = true;
        res.status = status::kNotMyVbucket;
        return res;
      }
      // The counters live on the Cluster, so the fraction is spread over writes to every partition
      // and bucket, not per partition.
      if (faults->tmpfail_fraction > 0 &&
          cluster_->Draw(cluster_->tmpfail_counter_, faults->tmpfail_fraction)) {
        res.status = faults->tmpfail_status;
        return res;
      }
      if (faults->locked_fraction > 0 &&
          cluster_->Draw(cluster_->locked_counter_, faults->locked_fraction)) {
        res.status = status::kLocked;
        return res;
      }
    }
    // existing may be a tombstone; live is true only when the latest version is kLive.
    const Document* existing = nullptr;
    auto it = part.index.find(op.key);
    if (it != part.index.end()) {
      auto d = part.by_seqno.find(it->second);
      if (d != part.by_seqno.end()) existing = &d->second;
    }
    const bool live = existing && existing->state == DocState::kLive;
    Document doc;
    doc.key = std::string(op.key);
    doc.partition = pid;
    // The revision counts from the latest version whether it is live, deleted or expired.
    doc.rev_seqno = existing ? existing->rev_seqno + 1 : 1;
    using K = WriteOp::Kind;
    switch (op.kind) {
      case K::kSet:
      case K::kAdd:
      case K::kReplace:
      case K::kDelete:
        // Add fails only on a live key, so an Add over a deleted or expired key succeeds.
        if (op.kind == K::kAdd && live) {
          res.status = status::kKeyExists;
          return res;
        }
        // Replace, Delete and any write with a CAS need a live key, and this check comes before
        // the CAS comparison.
        if ((op.kind == K::kReplace || op.kind == K::kDelete || op.cas != 0) && !live) {
          res.status = status::kKeyNotFound;
          return res;
        }
        // existing is not null here, because a nonzero CAS on a key that is not live has already
        // returned at the check above.
        if (op.cas != 0 && existing->cas != op.cas) {
          res.status = status::kKeyExists;
          return res;
        }
        // A delete keeps no value and no CAS, so Store gives the tombstone a fresh CAS and seqno.
        if (op.kind == K::kDelete) {
          doc.state = DocState::kDeleted;
        } else {
          doc.value = std::string(op.value);
          doc.flags = op.flags;
          doc.expiry = op.expiry;
          doc.datatype = op.datatype;
        }
        break;
      case K::kSetWithMeta:
      case K::kDeleteWithMeta:
        // When either option bit in 0x05 is set, the comparison is skipped and the incoming
        // version is stored unconditionally. A tombstone counts as existing here too.
        if (existing && !(op.options & 0x05)) {
          // Revision-based conflict resolution: the incoming version must win.
          bool wins = op.rev_seqno > existing->rev_seqno ||
                      (op.rev_seqno == existing->rev_seqno &&
                       (op.cas > existing->cas ||
                        (op.cas == existing->cas &&
                         (op.expiry > existing->expiry ||
                          (op.expiry == existing->expiry && op.flags > existing->flags)))));
          // Fields are compared in order (rev_seqno, cas, expiry, flags); with an existing rev of
          // 3, an incoming rev of 3 with a higher CAS wins, and a version equal on all four loses.
          if (!wins) {
            res.status = status::kKeyExists;
            return res;
          }
        }
        doc.value = std::string(op.value);
        doc.flags = op.flags;
        doc.expiry = op.expiry;
        doc.datatype = op.datatype;
        doc.rev_seqno = op.rev_seqno;
        // With option bit 0x02, the CAS is cleared so Store generates one instead of keeping the
        // sender's.
        doc.cas = (op.options & 0x02) ? 0 : op.cas;
        if (op.kind == K::kDeleteWithMeta) doc.state = DocState::kDeleted;
        break;
    }
    Store(part, std::move(doc));
    // Store has just assigned the highest seqno in the partition, so the last map entry is the
    // version written.
    auto stored = part.by_seqno.rbegin();
    res.cas = stored->second.cas;
    res.seqno = stored->first;
    res.partition_uuid = part.failover.front().uuid;
  }
  // Runs after the partition lock is released, because the Rebalance it may trigger locks every
  // partition, including this one.
  cluster_->AfterWrite();
  return res;
}

// Returns a copy of the latest version only when it is live; tombstones read as absent.
std::optional<Document> Bucket::Get(std::string_view key) const {
  const Part& part = *parts_[memcached_ ? 0 : PartitionOf(key)];
  std::lock_guard<std::mutex> lock(part.mu);
  auto it = part.index.find(key);
  if (it == part.index.end()) return std::nullopt;
  auto d = part.by_seqno.find(it->second);
  if (d == part.by_seqno.end() || d->second.state != DocState::kLive) return std::nullopt;
  return d->second;
}

// Replaces a live key with an expired tombstone under a new seqno and CAS and a revision one
// higher, so Store lowers the live count; returns false when there is no live version.
bool Bucket::Expire(std::string_view key) {
  Part& part = *parts_[memcached_ ? 0 : PartitionOf(key)];
  std::lock_guard<std::mutex> lock(part.mu);
  auto it = part.index.find(key);
  if (it == part.index.end()) return false;
  auto d = part.by_seqno.find(it->second);
  if (d == part.by_seqno.end() || d->second.state != DocState::kLive) return false;
  Document doc = d->second;
  doc.state = DocState::kExpired;
  doc.value.clear();
  doc.cas = 0;
  doc.rev_seqno++;
  Store(part, std::move(doc));
  return true;
}

// An out-of-range partition yields a default-constructed PartitionInfo.
PartitionInfo Bucket::Partition(uint16_t partition) const {
  PartitionInfo info;
  if (partition >= parts_.size()) return info;
  const Part& part = *parts_[partition];
  std::lock_guard<std::mutex> lock(part.mu);
  info.active_node = part.active;
  info.replica_nodes = part.replicas;
  info.uuid = part.failover.front().uuid;
  info.failover_log = part.failover;
  info.high_seqno = part.high_seqno;
  info.purge_seqno = part.purge_seqno;
  info.items = part.live;
  return info;
}

uint64_t Bucket::HighSeqno(uint16_t partition) const {
  if (partition >= parts_.size()) return 0;
  const Part& part = *parts_[partition];
  std::lock_guard<std::mutex> lock(part.mu);
  return part.high_seqno;
}

// The new branch starts at the current high seqno and goes to the front, so Write and Partition
// report its uuid from then on.
void Bucket::AddFailoverEntry(uint16_t partition) {
  if (partition >= parts_.size()) return;
  Part& part = *parts_[partition];
  std::lock_guard<std::mutex> lock(part.mu);
  part.failover.insert(part.failover.begin(), FailoverEntry{RandomU64(), part.high_seqno});
}

// For an in-range partition of a memcached bucket, this holds for every node, since there is no
// per-node ownership.
bool Bucket::IsActiveOn(uint16_t partition, int node) const {
  if (partition >= parts_.size()) return false;
  if (memcached_) return true;
  const Part& part = *parts_[partition];
  std::lock_guard<std::mutex> lock(part.mu);
  return part.active == node;
}

// Visits versions with after < seqno <= upto in seqno order, at most max_items of them, with fn
// run under the partition lock. Returns the last seqno visited, including one where fn returned
// false, or after when nothing was visited. Example: versions at 3, 5 and 9 with after=3, upto=9
// and max_items=1 visit only 5 and return 5.
uint64_t Bucket::Scan(uint16_t partition, uint64_t after, uint64_t upto, size_t max_items,
                      const std::function<bool(const Document&)>& fn) const {
  if (partition >= parts_.size()) return after;
  const Part& part = *parts_[partition];
  std::lock_guard<std::mutex> lock(part.mu);
  uint64_t last = after;
  size_t n = 0;
  for (auto it = part.by_seqno.upper_bound(after);
       it != part.by_seqno.end() && it->first <= upto && n < max_items; ++it, ++n) {
    last = it->first;
    if (!fn(it->second)) break;
  }
  return last;
}

// Each document is filed by the hash of its key, and any partition or seqno it carries is
// replaced. A zero rev_seqno continues from the key's current version, and a zero CAS is generated
// by Store.
void Bucket::Preload(const std::vector<Document>& docs) {
  for (const auto& in : docs) {
    uint16_t pid = memcached_ ? 0 : PartitionOf(in.key);
    Part& part = *parts_[pid];
    std::lock_guard<std::mutex> lock(part.mu);
    Document doc = in;
    doc.partition = pid;
    if (doc.rev_seqno == 0) {
      auto it = part.index.find(doc.key);
      doc.rev_seqno = 1;
      if (it != part.index.end()) {
        auto d = part.by_seqno.find(it->second);
        if (d != part.by_seqno.end()) doc.rev_seqno = d->second.rev_seqno + 1;
      }
    }
    Store(part, std::move(doc));
  }
}

// Includes tombstones, partition by partition in seqno order; each Part is locked in turn, so
// writes may land between Parts.
std::vector<Document> Bucket::Dump() const {
  std::vector<Document> out;
  for (const auto& p : parts_) {
    std::lock_guard<std::mutex> lock(p->mu);
    for (const auto& [seqno, doc] : p->by_seqno) out.push_back(doc);
  }
  return out;
}

size_t Bucket::LiveCount() const {
  size_t n = 0;
  for (const auto& p : parts_) {
    std::lock_guard<std::mutex> lock(p->mu);
    n += p->live;
  }
  return n;
}

// Only live documents are compared, on value, flags, expiry and datatype; CAS and seqno are
// ignored. Values over 80 bytes are shown truncated with their length, and an empty result means
// the bucket matches.
std::vector<std::string> Bucket::Compare(const std::vector<Document>& expected) const {
  std::map<std::string, Document> have;
  for (auto& d : Dump()) {
    if (d.state == DocState::kLive) have[d.key] = std::move(d);
  }
  auto show = [](const std::string& v) {
    return v.size() > 80 ? v.substr(0, 80) + "...(" + std::to_string(v.size()) + " bytes)" : v;
  };
  std::vector<std::string> diffs;
  std::set<std::string> seen;
  for (const auto& e : expected) {
    seen.insert(e.key);
    auto it = have.find(e.key);
    if (it == have.end()) {
      diffs.push_back("missing key `" + e.key + "`");
      continue;
    }
    const Document& h = it->second;
    if (h.value != e.value) {
      diffs.push_back("key `" + e.key + "`: value `" + show(h.value) + "`, expected `" +
                      show(e.value) + "`");
    }
    if (h.flags != e.flags) {
      diffs.push_back("key `" + e.key + "`: flags " + std::to_string(h.flags) + ", expected " +
                      std::to_string(e.flags));
    }
    if (h.expiry != e.expiry) {
      diffs.push_back("key `" + e.key + "`: expiry " + std::to_string(h.expiry) + ", expected " +
                      std::to_string(e.expiry));
    }
    if (h.datatype != e.datatype) {
      diffs.push_back("key `" + e.key + "`: datatype " + std::to_string(h.datatype) +
                      ", expected " + std::to_string(e.datatype));
    }
  }
  for (const auto& [key, doc] : have) {
    if (!seen.count(key)) diffs.push_back("unexpected key `" + key + "`");
  }
  return diffs;
}

// ---------------------------------------------------------------- Cluster

std::shared_ptr<Cluster> Cluster::Create(ClusterSpec spec, std::string* error) {
  // Returns null and fills error, when given, if the spec is rejected; otherwise buckets are
  // created in spec order.
  std::string why = ValidateSpec(spec);
  if (!why.empty()) {
    if (error) *error = why;
    return nullptr;
  }
  std::shared_ptr<Cluster> c(new Cluster(std::move(spec)));
  for (const auto& b : c->spec_.buckets) c->CreateBucket(b);
  // The constructor's SetFaults and each CreateBucket bump the revision; resetting it here makes
  // every new cluster start at revision 1, whatever its bucket count. The generation is not reset.
  c->revision_ = 1;
  return c;
}

Cluster::Cluster(ClusterSpec spec) : spec_(std::move(spec)) {
  nodes_ = spec_.nodes;
  users_ = spec_.users;
  // Installs the first fault snapshot, so FaultsPtr always has something to dereference.
  SetFaults(spec_.faults);
}

Cluster::~Cluster() = default;

std::string Cluster::ErrorMapJson() const {
  // A configured error map is returned verbatim. Otherwise codes become unpadded lowercase hex
  // keys, so 0x1f becomes "1f" and 0x00 becomes "0".
  if (!spec_.error_map_json.empty()) return spec_.error_map_json;
  nlohmann::json errors = nlohmann::json::object();
  for (const auto& row : ErrorMapRows()) {
    char code[8];
    snprintf(code, sizeof code, "%x", row.code);
    errors[code] = {{"name", row.name}, {"desc", row.desc}, {"attrs", row.attrs}};
  }
  nlohmann::json map = {{"version", 1}, {"revision", 1}, {"errors", errors}};
  return map.dump();
}

int Cluster::NodeCount() const {
  std::lock_guard<std::mutex> lock(nodes_mu_);
  return static_cast<int>(nodes_.size());
}

NodeSpec Cluster::Node(int index) const {
  std::lock_guard<std::mutex> lock(nodes_mu_);
  // An out-of-range index gives a default NodeSpec rather than failing.
  if (index < 0 || index >= static_cast<int>(nodes_.size())) return NodeSpec{};
  return nodes_[index];
}

void Cluster::SetNodePort(int index, PortKind kind, uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(nodes_mu_);
    if (index < 0 || index >= static_cast<int>(nodes_.size())) return;
    PortRef(nodes_[index], kind) = port;
  }
  // The revision is bumped after nodes_mu_ is released, so clients waiting for a configuration
  // change see the new port.
  BumpRevision();
}

// Caller must hold nodes_mu_; returns node indexes in ascending order.
std::vector<int> Cluster::KvNodesLocked() const {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) {
    if (nodes_[i].kv) out.push_back(i);
  }
  return out;
}

std::vector<int> Cluster::KvNodes() const {
  std::lock_guard<std::mutex> lock(nodes_mu_);
  return KvNodesLocked();
}

// Round-robin over the KV nodes: partition p is active on kv[p % k], and replica r goes to kv[(p +
// r + 1) % k] when r + 1 < k, else -1. Example: with KV nodes {0, 1} and 2 replicas, partition 0
// is active on 0 with replicas {1, -1}, and partition 1 is active on 1 with replicas {0, -1}.
void Cluster::AssignPartitions(Bucket& bucket) const {
  std::vector<int> kv = KvNodes();
  int replicas = bucket.Spec().replicas;
  for (size_t p = 0; p < bucket.parts_.size(); ++p) {
    auto& part = *bucket.parts_[p];
    std::lock_guard<std::mutex> lock(part.mu);
    part.replicas.assign(replicas, -1);
    if (kv.empty()) {
      part.active = -1;
      continue;
    }
    part.active = kv[p % kv.size()];
    part.ever_active |= 1u << part.active;
    for (int r = 0; r < replicas; ++r) {
      if (static_cast<size_t>(r + 1) < kv.size()) part.replicas[r] = kv[(p + r + 1) % kv.size()];
    }
  }
}

// A bucket listed in the missing_buckets fault is reported absent even though it still exists and
// keeps its data.
std::shared_ptr<Bucket> Cluster::FindBucket(std::string_view name) const {
  {
    auto f = FaultsPtr();
    if (!f->missing_buckets.empty() && f->missing_buckets.count(std::string(name))) {
      return nullptr;
    }
  }
  std::shared_lock<std::shared_mutex> lock(buckets_mu_);
  auto it = buckets_.find(name);
  return it == buckets_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Bucket>> Cluster::Buckets() const {
  auto f = FaultsPtr();
  std::vector<std::shared_ptr<Bucket>> out;
  std::shared_lock<std::shared_mutex> lock(buckets_mu_);
  for (const auto& [name, b] : buckets_) {
    if (!f->missing_buckets.count(name)) out.push_back(b);
  }
  return out;
}

// The bucket is built and partitioned before the map lock is taken; if the name is already taken,
// the new bucket is discarded and the map is unchanged.
std::string Cluster::CreateBucket(BucketSpec spec) {
  ClusterSpec probe;
  probe.buckets.push_back(spec);
  std::string why = ValidateSpec(probe);
  if (!why.empty()) return why;
  std::shared_ptr<Bucket> b(new Bucket(this, std::move(spec)));
  AssignPartitions(*b);
  {
    std::unique_lock<std::shared_mutex> lock(buckets_mu_);
    if (buckets_.count(b->Name())) return "bucket " + b->Name() + " already exists";
    buckets_.emplace(b->Name(), b);
  }
  BumpRevision();
  return "";
}

// The settings JSON replaces the old one wholesale. A changed replica count rebuilds only the
// replica slots, placing them after each partition's current active node in the KV list, so active
// copies stay put. The revision is bumped even when nothing changed.
std::string Cluster::EditBucket(const std::string& name, const nlohmann::json& settings,
                                std::optional<std::string> password, std::optional<int> replicas) {
  std::shared_ptr<Bucket> b;
  {
    std::shared_lock<std::shared_mutex> lock(buckets_mu_);
    auto it = buckets_.find(name);
    if (it == buckets_.end()) return "bucket " + name + " does not exist";
    b = it->second;
  }
  if (replicas && (*replicas < 0 || *replicas > 3)) return "replicas must be 0 to 3";
  bool remap = false;
  {
    std::lock_guard<std::mutex> lock(b->spec_mu_);
    b->spec_.settings = settings;
    if (password) b->spec_.password = *password;
    if (replicas && *replicas != b->spec_.replicas) {
      b->spec_.replicas = *replicas;
      remap = true;
    }
  }
  if (remap) {
    std::vector<int> kv = KvNodes();
    for (auto& part : b->parts_) {
      std::lock_guard<std::mutex> lock(part->mu);
      part->replicas.assign(*replicas, -1);
      if (kv.empty() || part->active < 0) continue;
      size_t pos = std::find(kv.begin(), kv.end(), part->active) - kv.begin();
      for (int r = 0; r < *replicas; ++r) {
        if (static_cast<size_t>(r + 1) < kv.size()) {
          part->replicas[r] = kv[(pos + r + 1) % kv.size()];
        }
      }
    }
  }
  BumpRevision();
  return "";
}

bool Cluster::DeleteBucket(const std::string& name) {
  {
    std::unique_lock<std::shared_mutex> lock(buckets_mu_);
    if (buckets_.erase(name) == 0) return false;
  }
  BumpRevision();
  return true;
}

bool Cluster::Authenticate(std::string_view user, std::string_view password) const {
  auto pw = PasswordOf(user);
  return pw && *pw == password;
}

// Named users are checked first. Any other name is tried as a bucket name with that bucket's
// password, unless the refuse_bucket_login fault is set. users_ is read under buckets_mu_.
std::optional<std::string> Cluster::PasswordOf(std::string_view user) const {
  std::shared_lock<std::shared_mutex> lock(buckets_mu_);
  for (const auto& u : users_) {
    if (u.name == user) return u.password;
  }
  if (FaultsPtr()->refuse_bucket_login) return std::nullopt;
  auto it = buckets_.find(user);
  if (it != buckets_.end()) return it->second->Spec().password;
  return std::nullopt;
}

// Only named users can be refused a right; a name that is not a user has every right.
bool Cluster::HasRight(std::string_view user, std::string_view right) const {
  std::shared_lock<std::shared_mutex> lock(buckets_mu_);
  for (const auto& u : users_) {
    if (u.name == user) return u.refused.count(std::string(right)) == 0;
  }
  return true;
}

bool Cluster::IsUser(std::string_view user) const {
  std::shared_lock<std::shared_mutex> lock(buckets_mu_);
  for (const auto& u : users_) {
    if (u.name == user) return true;
  }
  return false;
}

// Any earlier claim with the same node, bucket and name is closed and removed, so at most one
// holds each name. Its close callback runs while producers_mu_ is held, so it must not call back
// into this pair of methods. Returns the id for ReleaseProducerName.
uint64_t Cluster::ClaimProducerName(int node, const std::string& bucket, const std::string& name,
                                    std::function<void()> close) {
  std::lock_guard<std::mutex> lock(producers_mu_);
  for (auto it = producers_.begin(); it != producers_.end();) {
    if (it->second.node == node && it->second.bucket == bucket && it->second.name == name) {
      it->second.close();
      it = producers_.erase(it);
    } else {
      ++it;
    }
  }
  uint64_t id = next_producer_claim_++;
  producers_.emplace(id, ProducerClaim{node, bucket, name, std::move(close)});
  return id;
}

// An id that is unknown or already replaced is ignored.
void Cluster::ReleaseProducerName(uint64_t claim) {
  std::lock_guard<std::mutex> lock(producers_mu_);
  producers_.erase(claim);
}

// Shares log_mu_ with the request log; ClearRequestLog does not drop violations.
void Cluster::RecordViolation(std::string what) {
  std::lock_guard<std::mutex> lock(log_mu_);
  violations_.push_back(std::move(what));
}

std::vector<std::string> Cluster::Violations() const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return violations_;
}

// Servers are named host:port, with nodes whose chosen port is 0 left out, and sorted so the ring
// does not depend on node order. A negative position from KetamaServerOf maps to -1.
int Cluster::KetamaNodeOf(std::string_view key, bool tls) const {
  std::vector<std::pair<std::string, int>> servers;
  {
    std::lock_guard<std::mutex> lock(nodes_mu_);
    for (int i : KvNodesLocked()) {
      uint16_t port = tls ? nodes_[i].kv_tls_port : nodes_[i].kv_port;
      if (port != 0) servers.emplace_back(nodes_[i].host + ":" + std::to_string(port), i);
    }
  }
  std::sort(servers.begin(), servers.end());
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s.first);
  int at = KetamaServerOf(names, key);
  return at < 0 ? -1 : servers[at].second;
}

// A user with an empty bucket list may open any bucket; a name that is not a user may open only
// the bucket with the same name.
bool Cluster::MayAccess(std::string_view user, std::string_view bucket) const {
  std::shared_lock<std::shared_mutex> lock(buckets_mu_);
  for (const auto& u : users_) {
    if (u.name != user) continue;
    if (u.buckets.empty()) return true;
    return std::find(u.buckets.begin(), u.buckets.end(), bucket) != u.buckets.end();
  }
  return user == bucket;  // the bucket's own credentials
}

// A service is listed only when the node runs it and its port is nonzero; management is treated as
// always running. With the placeholder, the hostname is the literal $HOST and the entry is marked
// thisNode.
nlohmann::json Cluster::NodeExtJson(int node, bool this_node_placeholder) const {
  NodeSpec n = Node(node);
  nlohmann::json services = nlohmann::json::object();
  auto put = [&](const char* key, bool runs, uint16_t port) {
    if (runs && port != 0) services[key] = port;
  };
  put("mgmt", true, n.rest_port);
  put("mgmtSSL", true, n.rest_tls_port);
  put("kv", n.kv, n.kv_port);
  put("kvSSL", n.kv, n.kv_tls_port);
  put("norvapi", n.views, n.views_port);
  put("norvapiSSL", n.views, n.views_tls_port);
  put("indexHttp", n.index, n.index_port);
  put("indexHttps", n.index, n.index_tls_port);
  put("fts", n.fts, n.fts_port);
  put("ftsSSL", n.fts, n.fts_tls_port);
  put("zql", n.query, n.query_port);
  put("zqlSSL", n.query, n.query_tls_port);
  nlohmann::json out = {{"services", services},
                        {"hostname", this_node_placeholder ? std::string("$HOST") : n.host}};
  if (this_node_placeholder) out["thisNode"] = true;
  return out;
}

// Returns an empty string when the bucket is absent or hidden by a fault. The node table is copied
// under nodes_mu_ once, so every section is built from the same nodes.
std::string Cluster::BucketConfigJson(std::string_view bucket_name, int serving_node,
                                      bool placeholders) const {
  auto bucket = FindBucket(bucket_name);
  if (!bucket) return "";
  BucketSpec spec = bucket->Spec();
  std::vector<NodeSpec> nodes;
  std::vector<int> kv;
  {
    std::lock_guard<std::mutex> lock(nodes_mu_);
    nodes = nodes_;
    kv = KvNodesLocked();
  }
  auto host_of = [&](int i) {
    return placeholders && i == serving_node ? std::string("$HOST") : nodes[i].host;
  };
  const std::string& name = spec.name;
  nlohmann::json cfg;
  cfg["rev"] = revision_.load();
  cfg["name"] = name;
  cfg["uri"] = "/pools/default/buckets/" + name + "?bucket_uuid=" + spec.uuid;
  cfg["streamingUri"] = "/pools/default/bucketsStreaming/" + name + "?bucket_uuid=" + spec.uuid;
  cfg["nodeLocator"] = bucket->IsMemcached() ? "ketama" : "vbucket";
  cfg["uuid"] = spec.uuid;
  cfg["ddocs"] = {{"uri", "/pools/default/buckets/" + name + "/ddocs"}};
  cfg["bucketCapabilitiesVer"] = "";
  nlohmann::json caps = nlohmann::json::array();
  if (bucket->IsMemcached()) {
    caps = {"cbhello", "nodesExt"};
  } else {
    caps = {"couchapi", "dcp", "cbhello", "touch", "xdcrCheckpointing", "nodesExt", "xattr"};
    if (spec.mcfg) caps.push_back("mcfg");
  }
  // Without nodes_ext, the capability is dropped along with the nodesExt section itself below.
  if (!spec_.nodes_ext) {
    caps.erase(std::remove(caps.begin(), caps.end(), "nodesExt"), caps.end());
  }
  cfg["bucketCapabilities"] = caps;

  nlohmann::json legacy = nlohmann::json::array();
  nlohmann::json server_list = nlohmann::json::array();
  // The legacy node list and serverList cover only KV nodes, in ascending index order, while
  // nodesExt below covers every node.
  for (int i : kv) {
    const NodeSpec& n = nodes[i];
    std::string h = host_of(i);
    nlohmann::json e;
    e["clusterMembership"] = "active";
    e["status"] = "healthy";
    e["thisNode"] = i == serving_node;
    e["hostname"] = h + ":" + std::to_string(n.rest_port);
    e["clusterCompatibility"] = 458753;
    e["version"] = n.version;
    e["os"] = "x86_64-unknown-linux-gnu";
    e["uptime"] = "3600";
    e["memoryTotal"] = 17179869184.0;
    e["memoryFree"] = 8589934592.0;
    e["mcdMemoryReserved"] = 13107.0;
    e["mcdMemoryAllocated"] = 13107.0;
    e["interestingStats"] = nlohmann::json::object();
    e["ports"] = {{"direct", n.kv_port}, {"proxy", 0}};
    if (n.views && n.views_port != 0) {
      e["norvApiBase"] =
          "http://" + h + ":" + std::to_string(n.views_port) + "/" + name + "%2B" + spec.uuid;
    }
    legacy.push_back(e);
    server_list.push_back(h + ":" + std::to_string(n.kv_port));
  }
  cfg["nodes"] = legacy;
  nlohmann::json ext = nlohmann::json::array();
  for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
    ext.push_back(NodeExtJson(i, placeholders && i == serving_node));
  }
  // With ext_hostname off, only the serving node's entry loses its hostname.
  if (!spec_.ext_hostname && serving_node >= 0 && serving_node < static_cast<int>(ext.size())) {
    ext[serving_node].erase("hostname");
  }
  if (spec_.nodes_ext) cfg["nodesExt"] = ext;

  if (!bucket->IsMemcached()) {
    std::map<int, int> server_no;  // node index -> position in the KV list
    // The map stores positions in serverList, not node indexes: with KV nodes {0, 2}, node 2 is
    // written as 1, and an unassigned -1 stays -1.
    for (size_t s = 0; s < kv.size(); ++s) server_no[kv[s]] = static_cast<int>(s);
    auto no = [&](int node) {
      auto it = server_no.find(node);
      return it == server_no.end() ? -1 : it->second;
    };
    nlohmann::json map = nlohmann::json::array();
    for (int p = 0; p < bucket->NumPartitions(); ++p) {
      const auto& part = *bucket->parts_[p];
      std::lock_guard<std::mutex> lock(part.mu);
      nlohmann::json entry = nlohmann::json::array();
      entry.push_back(no(part.active));
      for (int r : part.replicas) entry.push_back(no(r));
      map.push_back(std::move(entry));
    }
    cfg["vBucketServerMap"] = {{"hashAlgorithm", "CRC"},
                               {"numReplicas", spec.replicas},
                               {"serverList", server_list},
                               {"vBucketMap", map}};
  }
  return cfg.dump();
}

// The generation changes under gen_mu_, so a waiter checking its predicate cannot miss it; the
// notify follows the unlock.
void Cluster::BumpRevision() {
  revision_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(gen_mu_);
    ++generation_;
  }
  gen_cv_.notify_all();
}

uint64_t Cluster::ConfigGeneration() const {
  std::lock_guard<std::mutex> lock(gen_mu_);
  return generation_;
}

// Returns the current generation whether it changed or the timeout passed; the caller compares it
// with seen to tell which.
uint64_t Cluster::WaitForConfigChange(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(gen_mu_);
  gen_cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  return generation_;
}

// Each active copy moves to the next KV node in index order, and its replicas follow it. Example:
// with KV nodes {0, 1, 2}, a partition active on 1 becomes active on 2 with its first replica on
// 0. Memcached buckets and partitions with no active node are left alone.
void Cluster::Rebalance() {
  std::vector<int> kv = KvNodes();
  for (auto& b : Buckets()) {
    if (b->IsMemcached()) continue;
    for (auto& part : b->parts_) {
      std::lock_guard<std::mutex> lock(part->mu);
      if (kv.empty() || part->active < 0) continue;
      size_t pos = std::find(kv.begin(), kv.end(), part->active) - kv.begin();
      pos = (pos + 1) % kv.size();
      part->active = kv[pos];
      part->ever_active |= 1u << part->active;
      for (size_t r = 0; r < part->replicas.size(); ++r) {
        part->replicas[r] = r + 1 < kv.size() ? kv[(pos + r + 1) % kv.size()] : -1;
      }
    }
  }
  BumpRevision();
}

// An unknown or hidden bucket, a memcached bucket or an out-of-range partition is ignored. A node
// of -1 leaves the partition with no active copy, and the new active node is dropped from the
// replica slots so it does not hold both roles.
void Cluster::MovePartition(std::string_view bucket, uint16_t partition, int node) {
  auto b = FindBucket(bucket);
  if (!b || b->IsMemcached() || partition >= b->parts_.size()) return;
  {
    auto& part = *b->parts_[partition];
    std::lock_guard<std::mutex> lock(part.mu);
    part.active = node;
    if (node >= 0) part.ever_active |= 1u << node;
    for (auto& r : part.replicas) {
      if (r == node) r = -1;
    }
  }
  BumpRevision();
}

FaultSpec Cluster::Faults() const { return *FaultsPtr(); }

// The snapshot is immutable and shared, so a caller keeps a consistent view even if SetFaults
// replaces it meanwhile.
std::shared_ptr<const FaultSpec> Cluster::FaultsPtr() const {
  std::lock_guard<std::mutex> lock(faults_mu_);
  return faults_;
}

// write_faults_on_ lets Write and AfterWrite skip the snapshot when no write fault is set. Only
// the opcode-close and early-end counters restart; the other claim counters, the stored-write
// count and the one-shot rebalance flag carry over across calls.
void Cluster::SetFaults(FaultSpec faults) {
  bool on = faults.tmpfail_fraction > 0 || faults.locked_fraction > 0 ||
            faults.nmv_first_write_per_partition || faults.rebalance_after_writes > 0;
  {
    std::lock_guard<std::mutex> lock(faults_mu_);
    faults_ = std::make_shared<const FaultSpec>(std::move(faults));
    opcode_closes_claimed_.store(0);
    early_ends_claimed_.store(0);
  }
  write_faults_on_.store(on);
  faults_version_.fetch_add(1, std::memory_order_release);
  BumpRevision();  // missing buckets change what the configurations show
}

// A limit of 0 lets every claim succeed; otherwise only the first N claims across the cluster
// succeed.
bool Cluster::ClaimConnectionClose() {
  auto f = FaultsPtr();
  if (f->close_after_packets_times == 0) return true;
  uint64_t n = closes_claimed_.fetch_add(1);
  return n < f->close_after_packets_times;
}

// A negative limit lets every login through; with a limit of 2, the first two claims succeed and
// every later one fails.
bool Cluster::ClaimLogin() {
  auto f = FaultsPtr();
  if (f->logins_before_refusal < 0) return true;
  return logins_claimed_.fetch_add(1) < f->logins_before_refusal;
}

bool Cluster::ClaimOpcodeClose() {
  auto f = FaultsPtr();
  if (f->close_on_opcodes_times == 0) return true;
  return opcode_closes_claimed_.fetch_add(1) < f->close_on_opcodes_times;
}

bool Cluster::ClaimEarlyEnd() {
  auto f = FaultsPtr();
  if (f->dcp_end_early_times == 0) return true;
  return early_ends_claimed_.fetch_add(1) < f->dcp_end_early_times;
}

bool Cluster::ClaimDcpStall() {
  auto f = FaultsPtr();
  if (f->dcp_stall_times == 0) return true;
  return stalls_claimed_.fetch_add(1) < f->dcp_stall_times;
}

// Writes are counted only while write faults are on. The exchange makes the fault rebalance happen
// once, on the write that reaches the threshold: with a threshold of 3, the third counted write
// triggers it.
void Cluster::AfterWrite() {
  if (!WriteFaultsOn()) return;
  uint64_t n = stored_writes_.fetch_add(1) + 1;
  auto f = FaultsPtr();
  if (f->rebalance_after_writes > 0 && n >= f->rebalance_after_writes &&
      !rebalanced_by_fault_.exchange(true)) {
    Rebalance();
  }
}

// Deterministic instead of random: a call returns true when floor(n * fraction) rises. With
// fraction 0.4, calls 1 and 2 give false, 3 gives true, 4 false and 5 true, so exactly two in
// every five succeed.
bool Cluster::Draw(std::atomic<uint64_t>& counter, double fraction) {
  if (fraction <= 0) return false;
  if (fraction >= 1) return true;
  uint64_t n = counter.fetch_add(1) + 1;
  return std::floor(static_cast<double>(n) * fraction) >
         std::floor(static_cast<double>(n - 1) * fraction);
}

void Cluster::LogRequest(RequestRecord record) {
  std::lock_guard<std::mutex> lock(log_mu_);
  log_.push_back(std::move(record));
}

// Returns a copy, so callers can read it while servers keep logging.
std::vector<RequestRecord> Cluster::RequestLog() const {
  std::lock_guard<std::mutex> lock(log_mu_);
  return log_;
}

// Empties only the request records; recorded violations stay.
void Cluster::ClearRequestLog() {
  std::lock_guard<std::mutex> lock(log_mu_);
  log_.clear();
}

}  // namespace testcluster
