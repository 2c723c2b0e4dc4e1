/*
 * Rewrites each mutation's value to match the filter's policy before handing it to the next link,
 * and keeps the Snappy datatype bit consistent with the value. Every other operation is inherited
 * from the base and passes unchanged.
 */
#include "backup/plan/compression_filter.h"

#include "backup/plan/snappy_codec.h"

namespace backup::plan {

using utils::Error;

Error CompressionFilter::Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                                  uint32_t expiry, uint32_t locktime, uint8_t datatype,
                                  uint16_t vbid, std::string key, std::string value,
                                  utils::ReadAheadBudget::Share share) {
  const bool compressed = (datatype & kDatatypeSnappy) != 0;
  if (Policy == kUncompressed && compressed) {
    auto decoded = SnappyDecode(value);
    // A value that fails to decode is refused with the codec's error, and nothing reaches the next
    // link.
    if (!decoded.ok()) return decoded.error();
    value = std::move(decoded).value();
    // Only the Snappy bit is cleared. For example, datatype 0x03 becomes 0x01.
    datatype = static_cast<uint8_t>(datatype & ~kDatatypeSnappy);
  } else if (Policy == kCompressed && !compressed) {
    std::string encoded = SnappyEncode(value);
    // The encoded form is kept only when it is shorter, so incompressible or empty values stay
    // plain and keep their datatype.
    if (encoded.size() < value.size()) {
      value = std::move(encoded);
      datatype = static_cast<uint8_t>(datatype | kDatatypeSnappy);
    }
  }
  return Next()->Mutation(seqno, revseqno, cas, flags, expiry, locktime, datatype, vbid,
                          std::move(key), std::move(value), std::move(share));
}

}  // namespace backup::plan
