#pragma once

#include <memory>
#include <string>

#include <re2/re2.h>

#include "backup/plan/data_filter.h"
#include "backup/utils/result.h"

namespace backup::plan {

// RegexFilter drops documents whose key (or, for mutations, value) the expressions
// do not match anywhere; an empty expression matches everything. A compressed
// value is decompressed only for matching: what is forwarded is what was received.
// Built by CreateRegexFilter; Next is set by the data step before any document
// flows. Afterwards it is only read, so any thread may call it.
class RegexFilter final : public DataFilter {
 public:
  RegexFilter(std::string key_filter, std::string value_filter);

  std::string Name = "regex";
  const std::string KeyFilter;
  const std::string ValueFilter;
  const RE2 KeyRegex;
  const RE2 ValueRegex;

  utils::Error Deletion(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                        std::string value) override;
  utils::Error Expiration(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                          uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                          std::string value) override;
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value,
                        utils::ReadAheadBudget::Share share) override;
};

// A "regex" filter for the two expressions (RE2 syntax, UTF-8), with no next link
// yet. An expression that does not compile is refused with an error naming it.
utils::Result<std::shared_ptr<DataFilter>> CreateRegexFilter(const std::string& keyFilter,
                                                             const std::string& valueFilter);

}  // namespace backup::plan
