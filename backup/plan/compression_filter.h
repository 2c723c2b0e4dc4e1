#pragma once

#include <memory>
#include <string>

#include "backup/plan/data_callbacks.h"

namespace backup::plan {

// A compression policy word: kCompressed, kUncompressed or any other text, which
// passes every value unchanged.
using CompressionPolicy = std::string;
inline constexpr const char* kCompressed = "compressed";
inline constexpr const char* kUncompressed = "uncompressed";

// CompressionFilter makes every mutation's value compressed or uncompressed as its
// Policy says, keeping datatype bit 0x02 in step; everything else passes through.
// The job constructor fills the fields; Next is set by the data step before any
// document flows. Afterwards it is only read, so any thread may call it.
class CompressionFilter final : public DataFilter {
 public:
  std::string Name;
  std::shared_ptr<DataCallbacks> Next;
  CompressionPolicy Policy;

  void SetNext(std::shared_ptr<DataCallbacks> next) override { Next = std::move(next); }

  utils::Error Close() override;
  utils::Error Deletion(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                        std::string value) override;
  utils::Error Expiration(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                          uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                          std::string value) override;
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value) override;
  utils::Error PersistFailoverLog(uint16_t vbid, const value::FailoverLog& log) override;
  utils::Error SnapshotMarker(uint64_t start, uint64_t end, uint16_t vbid) override;
};

}  // namespace backup::plan
