#pragma once

#include <memory>
#include <string>

#include "backup/plan/data_filter.h"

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
  CompressionPolicy Policy;

  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value,
                        utils::ReadAheadBudget::Share share) override;
};

}  // namespace backup::plan
