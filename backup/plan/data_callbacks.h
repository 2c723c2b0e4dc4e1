#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "backup/utils/error.h"
#include "backup/utils/read_ahead_budget.h"
#include "backup/value/failover_log.h"

namespace backup::plan {

// Datatype bit of a document whose value is Snappy-compressed (raw block format).
inline constexpr uint8_t kDatatypeSnappy = 0x02;

// DataCallbacks receives one bucket's document stream. The sink hands it out, the
// source calls it, from any number of its own threads at once, so implementations
// must be safe for concurrent calls. Close ends the stream; afterwards a sink's
// callbacks refuse documents (with SinkClosedError()). Keys and values are handed
// over by value so a receiver can keep them without a copy, and a mutation comes
// with the read-ahead share that paid for reading it (none from a source that does
// not bound what it reads ahead): a receiver that keeps the value keeps the share with
// it until it is done with the value; one that does not lets it go back as the call
// returns.
class DataCallbacks {
 public:
  virtual ~DataCallbacks() = default;

  virtual utils::Error Close() = 0;
  virtual utils::Error Deletion(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                                uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                                std::string value) = 0;
  virtual utils::Error Expiration(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                                  uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                                  std::string value) = 0;
  virtual utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                                uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                                std::string key, std::string value,
                                utils::ReadAheadBudget::Share share) = 0;
  virtual utils::Error PersistFailoverLog(uint16_t vbid, const value::FailoverLog& log) = 0;
  virtual utils::Error SnapshotMarker(uint64_t start, uint64_t end, uint16_t vbid) = 0;

  // Asks to be told when the sink gives up on its own, after this call and before Close
  // (its writers failed for good): from then on it refuses every document with SinkClosedError(),
  // and its Close reports why, so a source need read no further. `gave_up` runs at most once, on a
  // thread of the sink's, and must not block or call back into the callbacks. A later call replaces
  // it, an empty one cancels it, and once a call has returned, the function it replaced runs no
  // more. Callbacks that never give up ignore it; a link of a chain hands it on.
  virtual void WatchGiveUp(std::function<void()> gave_up) { (void)gave_up; }

  // A reader of the source is about to wait for read-ahead room, which the shares of values
  // these callbacks keep may hold: a receiver that keeps values while it gathers more (a file
  // writer waiting for a batch) hands them on now. Any thread; must not block. Callbacks that
  // keep nothing ignore it; a link of a chain hands it on.
  virtual void RoomWanted() {}
};

// Flags of every document a file source hands on: a JSON document.
inline constexpr uint32_t kDocumentFlags = 0x02000006;

// Hands one document read from a file on as a mutation. Such a document has no
// sequence number, revision, CAS, expiry or lock time yet, carries
// kDocumentFlags, and its value is plain (datatype 0); `vbid` is its key's
// partition hash.
inline utils::Error HandOnDocument(DataCallbacks& callbacks, uint16_t vbid, std::string key,
                                   std::string value) {
  return callbacks.Mutation(0, 0, 0, kDocumentFlags, 0, 0, 0, vbid, std::move(key),
                            std::move(value), {});
}

// The same for a document paid for with `share` of its job's read-ahead budget, which
// goes along with it.
inline utils::Error HandOnDocument(DataCallbacks& callbacks, uint16_t vbid, std::string key,
                                   std::string value, utils::ReadAheadBudget::Share share) {
  return callbacks.Mutation(0, 0, 0, kDocumentFlags, 0, 0, 0, vbid, std::move(key),
                            std::move(value), std::move(share));
}

}  // namespace backup::plan
