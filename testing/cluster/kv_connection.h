// One accepted KV connection of a KvServer: its negotiated features, login,
// selected bucket and, once opened, its change-stream producer.
//
// Owns its socket and threads: the reader thread (started by Start) handles
// every request in arrival order and batches the answers of one read into one
// write; the producer thread (started by a change-stream open) sends stream
// packets and no-ops under flow control; the sender thread (started when
// answers are delayed) sends delayed answers when due. Shutdown() may be
// called from any thread; Join() from the owning server after Shutdown().
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testing/cluster/kv_packet.h"
#include "testing/cluster/kv_socket.h"
#include "testing/cluster/model.h"
#include "testing/cluster/scram.h"

namespace testcluster {

class KvConnection {
 public:
  KvConnection(std::shared_ptr<Cluster> cluster, int node, int fd, SSL_CTX* ctx);
  ~KvConnection();
  KvConnection(const KvConnection&) = delete;
  KvConnection& operator=(const KvConnection&) = delete;

  // Starts the reader thread; false when no thread can be made (the
  // connection is then refused: dropping it closes its socket).
  bool Start();
  void Shutdown();
  void Join();
  bool Done() const { return done_.load(); }

 private:
  enum class AnswerMode { kNow, kDelay, kDrop };
  enum class Compression { kNone, kWhenSmaller, kAlways };
  struct Stream {
    uint16_t vb = 0;
    uint32_t opaque = 0;
    uint64_t start = 0, end = 0, cursor = 0, snap_end = 0;
    bool in_snapshot = false;
    bool first = true;
    int64_t items = 0;
    bool ends_early = true;  // until dcp_end_early_times is found used up for this stream
  };

  void Run();
  // Handles one packet; false closes the connection.
  bool Handle(const kv::PacketView& p);
  void Respond(const kv::PacketView& req, uint16_t status, std::string_view extras = {},
               std::string_view key = {}, std::string_view value = {}, uint8_t datatype = 0,
               uint64_t cas = 0);
  bool Flush();
  void Log(const kv::PacketView& p);

  void OnHello(const kv::PacketView& p);
  // Every login is refused: refuse_auth, or this node is in refuse_login_nodes.
  bool LoginRefused() const;
  void OnSaslAuth(const kv::PacketView& p);
  void OnSaslStep(const kv::PacketView& p);
  void OnSelectBucket(const kv::PacketView& p);
  void OnWrite(const kv::PacketView& p);
  void OnGet(const kv::PacketView& p);
  void OnStat(const kv::PacketView& p);
  void OnAllVbSeqnos(const kv::PacketView& p);
  void OnDcpOpen(const kv::PacketView& p);
  void OnDcpControl(const kv::PacketView& p);
  void OnStreamRequest(const kv::PacketView& p);
  void OnFailoverLog(const kv::PacketView& p);
  void OnCloseStream(const kv::PacketView& p);
  void OnBufferAck(const kv::PacketView& p);
  void LoggedIn(const std::string& user);
  std::string NmvBody() const;

  void ProduceLoop();
  // Whether a no-op has gone unanswered past its time.
  bool NoopOverdue() const;
  // Appends stream packets of one stream, at most `*budget` items of it (the budget is
  // counted down); false when the stream ended.
  bool ProduceStream(Stream& s, std::string& out, const FaultSpec& faults, Compression compression,
                     uint64_t* budget);
  // Appends a document's stream packet in the broken form faults.dcp_malformed_kind names.
  void AppendMalformed(const Stream& s, const Document& d, std::string& out,
                       const FaultSpec& faults);
  void SendLoop();

  std::shared_ptr<Cluster> cluster_;
  int node_;
  KvSocket sock_;
  std::string service_;
  std::thread reader_;
  std::atomic<bool> done_{false};

  // Reader-thread state.
  std::string out_;
  AnswerMode mode_ = AnswerMode::kNow;
  std::chrono::steady_clock::time_point req_start_;
  uint16_t last_status_ = 0;
  uint64_t packets_ = 0;
  bool close_claimed_ = false;
  FaultSpec faults_;  // cached; refreshed when the cluster's fault version moves
  uint64_t faults_version_ = ~uint64_t{0};
  bool f_tokens_ = false, f_snappy_ = false, f_durations_ = false;
  bool authed_ = false;
  std::string user_;
  std::unique_ptr<ScramServer> scram_;
  std::string scram_mech_;
  std::shared_ptr<Bucket> bucket_;
  std::string bucket_name_;
  std::atomic<uint64_t> drop_counter_{0};
  bool dcp_open_ = false;
  uint64_t producer_claim_ = 0;  // this connection's hold on its producer name (0: none)

  // Change-stream state shared with the producer thread.
  std::mutex dcp_mu_;
  std::condition_variable dcp_cv_;
  std::map<uint16_t, Stream> streams_;
  uint64_t buffer_size_ = 0, unacked_ = 0;
  bool noop_enabled_ = false;
  bool expiry_opcode_ = false;
  int noop_interval_s_ = 180;
  std::chrono::steady_clock::time_point last_noop_;
  // When the no-op sent last must have been answered (a count of the steady clock), 0
  // while none is awaited. A consumer that answers none for a whole no-op interval is
  // gone as far as a producer is concerned: the connection is closed. Set by the
  // producer, cleared by the reader, read while the producer waits to write.
  std::atomic<int64_t> noop_answer_due_{0};
  uint32_t noop_opaque_ = 0x80000000;
  uint64_t items_sent_ = 0;  // stream items (mutations, deletions, expirations) sent
  uint64_t noops_sent_ = 0;
  bool stall_spared_ = false;  // dcp_stall_times was used up when this one came to stall
  // Nothing more is sent on this connection, answers included (a stall, or after a broken
  // packet). Set by the producer, read by the reader too.
  std::atomic<bool> silent_{false};
  bool stop_ = false;
  std::atomic<bool> snappy_for_dcp_{false};
  std::thread producer_;

  // Delayed answers.
  std::mutex delay_mu_;
  std::condition_variable delay_cv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> delayed_;
  std::thread sender_;
};

}  // namespace testcluster
