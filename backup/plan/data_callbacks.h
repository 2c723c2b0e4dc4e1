#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backup/utils/error.h"
#include "backup/value/failover_log.h"

namespace backup::plan {

// Datatype bit of a document whose value is Snappy-compressed (raw block format).
inline constexpr uint8_t kDatatypeSnappy = 0x02;

// DataCallbacks receives one bucket's document stream. The sink hands it out, the
// source calls it, from any number of its own threads at once, so implementations
// must be safe for concurrent calls. Close ends the stream; afterwards a sink's
// callbacks refuse documents (with SinkClosedError()). Keys and values are handed
// over by value so a receiver can keep them without a copy.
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
                                std::string key, std::string value) = 0;
  virtual utils::Error PersistFailoverLog(uint16_t vbid, const value::FailoverLog& log) = 0;
  virtual utils::Error SnapshotMarker(uint64_t start, uint64_t end, uint16_t vbid) = 0;
};

// DataFilter is a link of the chain the data step puts in front of the sink's
// callbacks. SetNext is called only while no document flows; the data callbacks
// may then be called concurrently, so a filter keeps no other mutable state.
class DataFilter : public DataCallbacks {
 public:
  virtual void SetNext(std::shared_ptr<DataCallbacks> next) = 0;
};

}  // namespace backup::plan
