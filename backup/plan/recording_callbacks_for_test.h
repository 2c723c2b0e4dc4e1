#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/plan/data_callbacks.h"

namespace backup::plan {

// RecordingCallbacks is the tests' receiver of a document stream: it keeps
// every operation it is handed, in arrival order, with all its arguments, and
// answers each kind of operation with the error a test chose (success unless
// told). Any number of threads may call it at once; the answers are set
// before documents flow.
class RecordingCallbacks final : public DataCallbacks {
 public:
  enum class Op { kClose, kDeletion, kExpiration, kMutation, kPersistFailoverLog, kSnapshotMarker };

  // One operation as received; the fields its operation does not have stay 0.
  struct Call {
    Op op = Op::kClose;
    uint64_t seqno = 0, revseqno = 0, cas = 0;
    uint32_t flags = 0, expiry = 0, locktime = 0;
    uint8_t datatype = 0;
    uint16_t vbid = 0;
    std::string key = {}, value = {};
    uint64_t start = 0, end = 0;  // a snapshot marker's range
    int64_t log_size = 0;         // a failover log's entry count
  };

  static const char* Name(Op op) {
    switch (op) {
      case Op::kClose:
        return "Close";
      case Op::kDeletion:
        return "Deletion";
      case Op::kExpiration:
        return "Expiration";
      case Op::kMutation:
        return "Mutation";
      case Op::kPersistFailoverLog:
        return "PersistFailoverLog";
      case Op::kSnapshotMarker:
        return "SnapshotMarker";
    }
    return "?";
  }

  // What `op` answers from now on.
  void Answer(Op op, utils::Error error) {
    std::lock_guard lock(mu_);
    answers_[op] = std::move(error);
  }
  // What `op` answers once it has been received `after` times: a sink that gives up
  // part-way.
  void AnswerAfter(Op op, size_t after, utils::Error error) {
    std::lock_guard lock(mu_);
    later_answers_[op] = {after, std::move(error)};
  }
  // What every operation answers from now on.
  void AnswerAll(const utils::Error& error) {
    for (Op op : {Op::kClose, Op::kDeletion, Op::kExpiration, Op::kMutation,
                  Op::kPersistFailoverLog, Op::kSnapshotMarker}) {
      Answer(op, error);
    }
  }

  utils::Error Close() override { return Add({.op = Op::kClose}); }
  utils::Error Deletion(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                        std::string value) override {
    return AddDocument(Op::kDeletion, seqno, revseqno, cas, flags, expiry, 0, datatype, vbid,
                       std::move(key), std::move(value));
  }
  utils::Error Expiration(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                          uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                          std::string value) override {
    return AddDocument(Op::kExpiration, seqno, revseqno, cas, flags, expiry, 0, datatype, vbid,
                       std::move(key), std::move(value));
  }
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value,
                        utils::ReadAheadBudget::Share) override {
    return AddDocument(Op::kMutation, seqno, revseqno, cas, flags, expiry, locktime, datatype, vbid,
                       std::move(key), std::move(value));
  }
  utils::Error PersistFailoverLog(uint16_t vbid, const value::FailoverLog& log) override {
    return Add({.op = Op::kPersistFailoverLog, .vbid = vbid, .log_size = log.Size});
  }
  utils::Error SnapshotMarker(uint64_t start, uint64_t end, uint16_t vbid) override {
    return Add({.op = Op::kSnapshotMarker, .vbid = vbid, .start = start, .end = end});
  }

  // Every operation so far, in arrival order.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The operations of one kind, in arrival order.
  std::vector<Call> Calls(Op op) const {
    std::vector<Call> out;
    for (auto& call : Calls()) {
      if (call.op == op) out.push_back(std::move(call));
    }
    return out;
  }
  std::vector<Call> Mutations() const { return Calls(Op::kMutation); }
  std::vector<Call> Deletions() const { return Calls(Op::kDeletion); }
  std::vector<Call> Expirations() const { return Calls(Op::kExpiration); }
  int Count(Op op) const { return static_cast<int>(Calls(op).size()); }
  int Closes() const { return Count(Op::kClose); }
  int Markers() const { return Count(Op::kSnapshotMarker); }
  // The last failover log's entry count, by partition.
  std::map<uint16_t, int64_t> Logs() const {
    std::map<uint16_t, int64_t> out;
    for (const auto& call : Calls(Op::kPersistFailoverLog)) out[call.vbid] = call.log_size;
    return out;
  }
  // The mutations' values by key; a later mutation of a key replaces an earlier one.
  std::map<std::string, std::string> ByKey() const {
    std::map<std::string, std::string> out;
    for (auto& call : Mutations()) out[call.key] = std::move(call.value);
    return out;
  }
  // Whether any document arrived after a Close.
  bool DocumentAfterClose() const {
    bool closed = false;
    for (const auto& call : Calls()) {
      if (call.op == Op::kClose) closed = true;
      if (closed && call.op != Op::kClose) return true;
    }
    return false;
  }

 private:
  utils::Error AddDocument(Op op, uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                           uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                           std::string key, std::string value) {
    return Add({.op = op,
                .seqno = seqno,
                .revseqno = revseqno,
                .cas = cas,
                .flags = flags,
                .expiry = expiry,
                .locktime = locktime,
                .datatype = datatype,
                .vbid = vbid,
                .key = std::move(key),
                .value = std::move(value)});
  }
  utils::Error Add(Call call) {
    std::lock_guard lock(mu_);
    const Op op = call.op;
    calls_.push_back(std::move(call));
    auto later = later_answers_.find(op);
    if (later != later_answers_.end() && ++received_[op] > later->second.first) {
      return later->second.second;
    }
    auto answer = answers_.find(op);
    return answer == answers_.end() ? utils::Error() : answer->second;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<Op, utils::Error> answers_;
  std::map<Op, std::pair<size_t, utils::Error>> later_answers_;
  std::map<Op, size_t> received_;  // of the operations with a later answer
};

}  // namespace backup::plan
