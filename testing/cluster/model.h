// The emulated cluster's state: nodes, buckets, users, documents, partition
// histories, the partition map, the configuration revision, fault switches and
// the request log. Every server of the emulator (KV, REST, query) reads and
// changes the cluster only through this header.
//
// Quick map of the API:
//   ClusterSpec / NodeSpec / BucketSpec / UserSpec / FaultSpec  what to emulate
//   Cluster::Create(spec)                 the shared model (std::shared_ptr)
//   Cluster::FindBucket(name) -> Bucket   one bucket's documents and partitions
//   Cluster::BucketConfigJson(...)        the bucket configuration document
//                                         (served over KV, in not-my-vbucket
//                                         answers and by the REST streams)
//   Cluster::Rebalance()/MovePartition()  topology changes (revision rises)
//   Cluster::WaitForConfigChange(...)     long-poll for the streaming REST paths
//   Cluster::Authenticate/MayAccess       credentials and bucket access
//   Cluster::Faults()/SetFaults()         fault switches, changeable at any time
//   Cluster::LogRequest()/RequestLog()    what every server was asked
//   Bucket::Preload/Dump/Compare          inspection for tests
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testcluster {

// KV status codes the emulator answers with.
namespace status {
inline constexpr uint16_t kSuccess = 0x00;
inline constexpr uint16_t kKeyNotFound = 0x01;
inline constexpr uint16_t kKeyExists = 0x02;
inline constexpr uint16_t kTooBig = 0x03;
inline constexpr uint16_t kInvalidArgs = 0x04;
inline constexpr uint16_t kNotStored = 0x05;
inline constexpr uint16_t kNotMyVbucket = 0x07;
inline constexpr uint16_t kNoBucket = 0x08;
inline constexpr uint16_t kLocked = 0x09;
inline constexpr uint16_t kAuthError = 0x20;
inline constexpr uint16_t kAuthContinue = 0x21;
inline constexpr uint16_t kRangeError = 0x22;
inline constexpr uint16_t kRollback = 0x23;
inline constexpr uint16_t kAccessError = 0x24;
inline constexpr uint16_t kUnknownCommand = 0x81;
inline constexpr uint16_t kNotSupported = 0x83;
inline constexpr uint16_t kTmpFail = 0x86;
}  // namespace status

// One node. Ports of 0 are "not listening yet": the façade starts the servers
// on ephemeral ports and writes the real ports back with Cluster::SetNodePort.
// A service that the node does not run is rendered with port 0 (absent).
struct NodeSpec {
  std::string host = "127.0.0.1";      // any 127.0.0.x
  std::string version = "7.1.3-1234";  // full version text; REST shows it
  uint16_t rest_port = 0, rest_tls_port = 0;
  uint16_t kv_port = 0, kv_tls_port = 0;
  uint16_t views_port = 0, views_tls_port = 0;
  uint16_t index_port = 0, index_tls_port = 0;
  uint16_t fts_port = 0, fts_tls_port = 0;
  uint16_t query_port = 0, query_tls_port = 0;
  // Services this node runs.
  bool kv = true;
  bool views = true;
  bool index = true;
  bool fts = true;
  bool query = false;
};

enum class PortKind {
  kRest,
  kRestTls,
  kKv,
  kKvTls,
  kViews,
  kViewsTls,
  kIndex,
  kIndexTls,
  kFts,
  kFtsTls,
  kQuery,
  kQueryTls
};

// One bucket. "durabin" buckets are partitioned and stream changes;
// "memcached" buckets use a ketama configuration, one unpartitioned store and
// no change stream.
struct BucketSpec {
  std::string name;
  std::string type = "durabin";  // "durabin" or "memcached" (REST may also use "ephemeral")
  int num_partitions = 1024;     // durabin only; 1..65536
  int replicas = 0;              // copies beyond the active one (0..3)
  std::string password;          // bucket password, for the old credential path
  std::string uuid;              // generated when empty
  bool mcfg = true;              // advertise "mcfg" (configuration over KV); durabin only
  // Everything else the REST side shows or accepts (ramQuotaMB, evictionPolicy,
  // conflictResolutionType, flush, ...), kept as given. The model never reads it.
  nlohmann::json settings = nlohmann::json::object();
};

// A user; an empty bucket list means every bucket. A bucket's own name with the
// bucket password also authenticates (old credential path), for that bucket only.
struct UserSpec {
  UserSpec() = default;
  UserSpec(std::string name, std::string password, std::vector<std::string> buckets = {},
           std::set<std::string> refused = {})
      : name(std::move(name)),
        password(std::move(password)),
        buckets(std::move(buckets)),
        refused(std::move(refused)) {}

  std::string name;
  std::string password;
  std::vector<std::string> buckets;
  // Rights this user lacks on its buckets: "stream" (change-stream opens), "stats"
  // (statistics), "failover_log" and "write" (stores and deletes, with metadata or not)
  // are answered 0x24 over KV.
  std::set<std::string> refused;
};

// Fault switches. All default to "no fault". Change them at any time with
// Cluster::SetFaults; servers read them per request.
struct FaultSpec {
  // Writes (set, add, replace, delete, set/delete with metadata).
  double tmpfail_fraction = 0;                 // this share of writes answered tmpfail_status
  uint16_t tmpfail_status = 0x86;              // 0x86, or 0x82 (no memory), 0x85 (busy)
  double locked_fraction = 0;                  // this share answered 0x09 "locked"
  bool nmv_first_write_per_partition = false;  // first write of each partition: 0x07
  uint64_t rebalance_after_writes = 0;         // once, after this many stored writes: Rebalance()
  // KV connections.
  uint64_t close_after_packets = 0;        // a connection is closed on its Nth request packet
  uint64_t close_after_packets_times = 0;  // how many connections to close so (0 = all)
  uint32_t answer_delay_ms = 0;            // data answers (writes, gets) sent this late
  double drop_answer_fraction = 0;         // this share of data requests never answered
  std::set<uint8_t> silent_opcodes;        // requests with these opcodes never answered
  std::set<uint8_t> close_on_opcodes;      // a request with one of these closes, unanswered
  // How many such requests close their connection (0 = all), counted from when these
  // faults were set; the ones after are answered as usual.
  uint64_t close_on_opcodes_times = 0;
  // Authentication and buckets.
  bool refuse_auth = false;               // KV SASL answers 0x20
  bool refuse_bucket_access = false;      // KV bucket selection answers 0x24
  bool refuse_rest_auth = false;          // REST answers 401 (REST side)
  std::set<std::string> missing_buckets;  // treated as absent by KV and REST
  bool refuse_bucket_login = false;       // bucket name + bucket password no longer log in
  // KV logins after this many successful ones (counted from the cluster's start) are
  // refused with 0x20; -1 = never.
  int64_t logins_before_refusal = -1;
  // A node in an outage: its KV service refuses every login (SASL answered 0x20), and each
  // of its connections is closed right after it has answered one write.
  std::set<int> refuse_login_nodes;
  std::set<int> close_after_write_nodes;
  // Change stream.
  bool dcp_rollback = false;           // every stream request answered rollback to 0
  int64_t dcp_end_early_after = -1;    // a stream ends after this many items (-1 = never)
  uint32_t dcp_end_early_status = 2;   // stream-end status used then (2 = state changed)
  bool dcp_force_compression = false;  // compress stream values even when not negotiated
  // How many streams end early as dcp_end_early_after says (0 = all), counted from when
  // these faults were set; the ones after run to their end.
  uint64_t dcp_end_early_times = 0;
  // A connection is closed once it has sent this many stream items (0: as soon as it has
  // an open stream, before any packet of it); -1 = never.
  int64_t dcp_close_after_items = -1;
  // A connection goes silent (no stream packet, no no-op, no answer) once it has sent this
  // many stream items, while staying open; at most dcp_stall_times connections (0 = all).
  int64_t dcp_stall_after_items = -1;
  uint64_t dcp_stall_times = 0;
  // A connection's streams send nothing until it has sent this many no-ops.
  uint64_t dcp_hold_noops = 0;
  // Each snapshot marker covers at most this many seqnos (0: up to the high seqno).
  uint64_t dcp_snapshot_span = 0;
  // The stream packet of this key is sent malformed, as dcp_malformed_kind says:
  // "short_extras", "foreign_partition", "beyond_map" (a partition past the bucket's),
  // "oversized_body" (a header claiming about 4 GiB; nothing follows its key) or
  // "snappy_claim" (a value flagged compressed that claims about 4 GiB).
  std::string dcp_malformed_key;
  std::string dcp_malformed_kind;
};

struct ClusterSpec {
  std::vector<NodeSpec> nodes{NodeSpec{}};  // 1 to 4
  std::vector<BucketSpec> buckets;
  std::vector<UserSpec> users;
  FaultSpec faults;
  // HELLO features the KV service accepts (it answers the requested ones that
  // are in this list, in request order).
  std::vector<uint16_t> hello_features{0x02, 0x04, 0x06, 0x07, 0x08, 0x0a, 0x0f};
  std::string sasl_mechanisms = "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN";
  int scram_iterations = 4096;
  std::string error_map_json;  // empty: the built-in map (no auto-retry attributes)
  // Bucket configurations: with nodes_ext false they carry only the legacy "nodes" list
  // (an old cluster); with ext_hostname false the answering node's "nodesExt" entry has no
  // "hostname" (a node that knows no name for itself).
  bool nodes_ext = true;
  bool ext_hostname = true;
  bool log_data_requests = true;  // false keeps writes and stream packets out of the log
};

// Checks a spec; returns an empty text when it is usable, else the reason.
std::string ValidateSpec(const ClusterSpec& spec);

enum class DocState : uint8_t { kLive, kDeleted, kExpired };

// One stored document version (the latest of its key).
struct Document {
  std::string key;
  std::string value;  // bytes as stored (never Snappy-compressed)
  uint32_t flags = 0;
  uint32_t expiry = 0;
  uint8_t datatype = 0;  // as the writer sent it, without the Snappy bit
  uint64_t cas = 0;
  uint64_t seqno = 0;
  uint64_t rev_seqno = 0;
  DocState state = DocState::kLive;
  uint16_t partition = 0;
};

struct FailoverEntry {
  uint64_t uuid = 0;
  uint64_t seqno = 0;
};

// A partition's public state (a copy).
struct PartitionInfo {
  int active_node = -1;                     // cluster node index, -1 = none
  std::vector<int> replica_nodes;           // -1 = none
  uint64_t uuid = 0;                        // newest failover entry's uuid
  std::vector<FailoverEntry> failover_log;  // newest first
  uint64_t high_seqno = 0;
  uint64_t purge_seqno = 0;
  size_t items = 0;  // live documents
};

// A write as the KV service received it.
struct WriteOp {
  enum class Kind { kSet, kAdd, kReplace, kDelete, kSetWithMeta, kDeleteWithMeta };
  Kind kind = Kind::kSet;
  std::string_view key;
  std::string_view value;
  uint32_t flags = 0;
  uint32_t expiry = 0;
  uint8_t datatype = 0;
  uint64_t cas = 0;        // compare-and-swap (plain writes) or the CAS to store (with metadata)
  uint64_t rev_seqno = 0;  // with metadata
  uint32_t options = 0;  // with metadata: 0x01 force, 0x02 regenerate CAS, 0x04 skip conflict check
  uint16_t partition = 0;  // from the packet; checked against the key
  int node = -1;           // node that received it; -1 skips the ownership check
  bool tls = false;        // received on a TLS port (memcached buckets route by its ports)
};

struct WriteResult {
  uint16_t status = status::kSuccess;
  uint64_t cas = 0;
  uint64_t partition_uuid = 0;
  uint64_t seqno = 0;
};

// What a server was asked; the REST side fills its own kinds.
struct RequestRecord {
  std::string service;  // "kv", "kv-tls", "rest", "query", ...
  int node = -1;
  std::string op;      // KV command name (e.g. "SET") or "GET /pools/default"
  std::string key;     // document key, SASL mechanism, bucket name, control name...
  std::string bucket;  // selected bucket, when known
  int partition = -1;
  uint16_t status = 0;  // KV status or HTTP status
  std::string user;     // authenticated user, when known
};

class Cluster;

// One bucket: documents per partition, partition histories and ownership.
// Obtained from Cluster::FindBucket; stays valid (and usable) after the bucket
// is removed from the cluster. Every method may be called from any thread.
class Bucket {
 public:
  const std::string& Name() const { return name_; }
  bool IsMemcached() const { return memcached_; }
  // 1 for memcached buckets.
  int NumPartitions() const { return static_cast<int>(parts_.size()); }
  BucketSpec Spec() const;
  // The key's partition: upper 16 bits of its CRC-32, modulo the partition count.
  uint16_t PartitionOf(std::string_view key) const;

  // Applies one write; checks the partition and node ownership (0x07), the
  // write fault switches, CAS, existence and conflict rules.
  WriteResult Write(const WriteOp& op);
  // The live document of a key, if any.
  std::optional<Document> Get(std::string_view key) const;
  // Turns a live document into an expiration (new sequence number).
  bool Expire(std::string_view key);

  PartitionInfo Partition(uint16_t partition) const;
  // The partition's high seqno (cheaper than Partition()).
  uint64_t HighSeqno(uint16_t partition) const;
  // Adds a failover entry (new partition UUID at the current high seqno), as a
  // failover would.
  void AddFailoverEntry(uint16_t partition);
  // Whether the partition's active copy lives on the node.
  bool IsActiveOn(uint16_t partition, int node) const;

  // Calls fn for the partition's document versions with after < seqno <= upto,
  // in seqno order, at most max_items of them, under the partition's lock (fn
  // must not call back into the model); fn returns false to stop after the
  // version it was given. Returns the seqno of the last version visited, or
  // `after` when none was.
  uint64_t Scan(uint16_t partition, uint64_t after, uint64_t upto, size_t max_items,
                const std::function<bool(const Document&)>& fn) const;

  // Stores documents as they are given (deletions and expirations included);
  // each gets the next seqno of its partition, and a CAS when its cas is 0.
  void Preload(const std::vector<Document>& docs);
  // Every stored version (live, deleted, expired), by partition then seqno.
  std::vector<Document> Dump() const;
  // Compares the live documents with `expected` by key, value, flags, expiry
  // and datatype. Returns one line per difference; empty means equal.
  std::vector<std::string> Compare(const std::vector<Document>& expected) const;
  size_t LiveCount() const;

 private:
  friend class Cluster;
  struct Part;
  Bucket(Cluster* cluster, BucketSpec spec);
  void Store(Part& part, Document doc);  // caller holds part.mu

  Cluster* cluster_;  // the cluster outlives every use through Cluster's shared_ptr
  std::string name_;
  bool memcached_;
  mutable std::mutex spec_mu_;
  BucketSpec spec_;
  std::vector<std::unique_ptr<Part>> parts_;
};

// The whole cluster. Create it with Cluster::Create and share it between the
// servers; every method may be called from any thread.
class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  // Builds the cluster; null when the description is unusable (reason in *error).
  static std::shared_ptr<Cluster> Create(ClusterSpec spec, std::string* error = nullptr);
  ~Cluster();

  // Settings that do not change after creation.
  const std::vector<uint16_t>& HelloFeatures() const { return spec_.hello_features; }
  const std::string& SaslMechanisms() const { return spec_.sasl_mechanisms; }
  int ScramIterations() const { return spec_.scram_iterations; }
  // The error map JSON served over KV (version 1).
  std::string ErrorMapJson() const;
  bool LogDataRequests() const { return spec_.log_data_requests; }

  // Nodes (copies; ports reflect SetNodePort).
  int NodeCount() const;
  NodeSpec Node(int index) const;
  void SetNodePort(int index, PortKind kind, uint16_t port);
  // Indexes of the nodes running KV, in node order: position = server number
  // of the configurations.
  std::vector<int> KvNodes() const;

  // Buckets. FindBucket honours FaultSpec::missing_buckets.
  std::shared_ptr<Bucket> FindBucket(std::string_view name) const;
  std::vector<std::shared_ptr<Bucket>> Buckets() const;  // name order, missing ones left out
  // Creates a bucket; returns an empty text or the reason it was refused.
  std::string CreateBucket(BucketSpec spec);
  // Replaces the REST settings, password and replica count of a bucket
  // (revision rises). Returns an empty text or the reason.
  std::string EditBucket(const std::string& name, const nlohmann::json& settings,
                         std::optional<std::string> password, std::optional<int> replicas);
  bool DeleteBucket(const std::string& name);

  // Credentials. Authenticate accepts users and bucket-name/bucket-password
  // pairs (the latter unless refuse_bucket_login is on); it ignores the other fault
  // switches (servers apply refuse_* themselves).
  bool Authenticate(std::string_view user, std::string_view password) const;
  // The password of a user (or a bucket's password for its name), for SCRAM.
  std::optional<std::string> PasswordOf(std::string_view user) const;
  bool MayAccess(std::string_view user, std::string_view bucket) const;
  // Whether a user holds a right ("stream", "stats", "failover_log"); bucket credentials
  // hold every right.
  bool HasRight(std::string_view user, std::string_view right) const;
  // Whether the user is one of the spec's users (not a bucket's own name).
  bool IsUser(std::string_view user) const;

  // Change-stream producer names are unique per node and bucket: a claim runs the
  // previous holder's `close` (under the registry's lock; it must not call back into the
  // cluster) and returns the new claim's id, which its holder releases when it closes.
  uint64_t ClaimProducerName(int node, const std::string& bucket, const std::string& name,
                             std::function<void()> close);
  void ReleaseProducerName(uint64_t claim);

  // Requests that a correct client never sends: a write whose partition is not its key's,
  // or sent to a node that never held that partition (for memcached buckets: a node
  // other than the key's ketama server). They are served as a cluster would serve them
  // and recorded here, one line each.
  void RecordViolation(std::string what);
  std::vector<std::string> Violations() const;
  // The node that owns a key of a memcached bucket, for a client that reached the data
  // service over TLS or not; -1 when no node runs it.
  int KetamaNodeOf(std::string_view key, bool tls) const;

  // The bucket configuration document. serving_node is the node whose service
  // answers (-1: none); with placeholders, that node's host is written "$HOST"
  // (KV and not-my-vbucket answers). Empty text when the bucket is missing.
  std::string BucketConfigJson(std::string_view bucket, int serving_node, bool placeholders) const;
  // One node's "nodesExt" entry (services and ports), as in the configuration.
  nlohmann::json NodeExtJson(int node, bool this_node_placeholder) const;
  int64_t Revision() const { return revision_.load(); }

  // Topology. Rebalance moves every partition's active copy (and replicas) to
  // the next KV node and raises the revision; MovePartition moves one.
  void Rebalance();
  void MovePartition(std::string_view bucket, uint16_t partition, int node);
  // Raised by every change of configurations (revision, buckets, ports).
  uint64_t ConfigGeneration() const;
  // Waits until the generation differs from `seen` or the timeout passes;
  // returns the current generation.
  uint64_t WaitForConfigChange(uint64_t seen, std::chrono::milliseconds timeout) const;

  FaultSpec Faults() const;
  void SetFaults(FaultSpec faults);
  // Raised by every SetFaults; lets servers keep a cached copy of the faults.
  uint64_t FaultsVersion() const { return faults_version_.load(std::memory_order_acquire); }
  // Claims one of the connection closes allowed by close_after_packets_times.
  bool ClaimConnectionClose();
  // Claims one of the silent connections allowed by dcp_stall_times.
  bool ClaimDcpStall();
  // Claims one of the closes allowed by close_on_opcodes_times.
  bool ClaimOpcodeClose();
  // Claims one of the early stream ends allowed by dcp_end_early_times.
  bool ClaimEarlyEnd();
  // Claims one of the logins allowed by logins_before_refusal.
  bool ClaimLogin();

  // Change-stream connections closed because their consumer answered no no-op for a
  // whole no-op interval.
  void CountNoopTimeout() { noop_timeouts_.fetch_add(1); }
  uint64_t NoopTimeouts() const { return noop_timeouts_.load(); }

  void LogRequest(RequestRecord record);
  std::vector<RequestRecord> RequestLog() const;
  void ClearRequestLog();

  // Deterministic fault draws: true for `fraction` of the calls with the same
  // counter (every 1/fraction-th call, spread evenly).
  bool Draw(std::atomic<uint64_t>& counter, double fraction);

 private:
  friend class Bucket;
  explicit Cluster(ClusterSpec spec);
  void BumpRevision();
  std::vector<int> KvNodesLocked() const;  // caller holds nodes_mu_
  void AssignPartitions(Bucket& bucket) const;
  void AfterWrite();  // counts stored writes for rebalance_after_writes
  std::shared_ptr<const FaultSpec> FaultsPtr() const;
  bool WriteFaultsOn() const { return write_faults_on_.load(std::memory_order_relaxed); }

  ClusterSpec spec_;  // nodes and buckets live below; the rest is fixed
  mutable std::mutex nodes_mu_;
  std::vector<NodeSpec> nodes_;

  mutable std::shared_mutex buckets_mu_;
  std::map<std::string, std::shared_ptr<Bucket>, std::less<>> buckets_;
  std::vector<UserSpec> users_;

  std::atomic<int64_t> revision_{1};
  mutable std::mutex gen_mu_;
  mutable std::condition_variable gen_cv_;
  uint64_t generation_ = 1;

  mutable std::mutex faults_mu_;
  std::shared_ptr<const FaultSpec> faults_;
  std::atomic<bool> write_faults_on_{false};
  std::atomic<uint64_t> faults_version_{0};
  std::atomic<uint64_t> tmpfail_counter_{0}, locked_counter_{0};
  std::atomic<uint64_t> stored_writes_{0};
  std::atomic<bool> rebalanced_by_fault_{false};
  std::atomic<uint64_t> closes_claimed_{0};
  std::atomic<uint64_t> stalls_claimed_{0};
  std::atomic<uint64_t> opcode_closes_claimed_{0};  // reset whenever the faults are set
  std::atomic<uint64_t> early_ends_claimed_{0};     // reset whenever the faults are set
  std::atomic<int64_t> logins_claimed_{0};
  std::atomic<uint64_t> noop_timeouts_{0};

  mutable std::mutex log_mu_;
  std::vector<RequestRecord> log_;
  std::vector<std::string> violations_;

  struct ProducerClaim {
    int node;
    std::string bucket, name;
    std::function<void()> close;
  };
  std::mutex producers_mu_;
  std::map<uint64_t, ProducerClaim> producers_;
  uint64_t next_producer_claim_ = 1;
};

// The key's partition hash: CRC-32 (IEEE) of the key, upper 16 bits.
uint32_t KeyHash(std::string_view key);

}  // namespace testcluster
