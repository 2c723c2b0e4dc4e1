/*
 * Filters the document stream with two RE2 expressions before handing documents to the next link
 * of a DataFilter chain. The constructor compiles both expressions with RE2's logging off.
 * CreateRegexFilter then checks the compiled results and refuses the filter if either failed.
 * Deletions and expirations are tested on the key alone. Mutations must match on both key and
 * value, and a Snappy-compressed value is decoded only for the test. A dropped document returns
 * Error(), the same as a forwarded one that succeeded, so the caller cannot tell the two apart.
 */
#include "backup/plan/regex_filter.h"

#include <fmt/format.h>

#include "backup/plan/snappy_codec.h"

namespace backup::plan {
namespace {

// A bad expression is reported through CreateRegexFilter's message, so RE2's own error logging is
// switched off.
RE2::Options QuietOptions() {
  RE2::Options options;  // UTF-8: these are the user's own expressions
  options.set_log_errors(false);
  return options;
}

}  // namespace

using utils::Error;

// Members initialize in declaration order, so KeyFilter and ValueFilter hold the texts before
// KeyRegex and ValueRegex compile them. A compile failure stays inside the RE2 object for
// CreateRegexFilter to inspect.
RegexFilter::RegexFilter(std::string key_filter, std::string value_filter)
    : KeyFilter(std::move(key_filter)),
      ValueFilter(std::move(value_filter)),
      KeyRegex(KeyFilter, QuietOptions()),
      ValueRegex(ValueFilter, QuietOptions()) {}

Error RegexFilter::Deletion(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                            uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                            std::string value) {
  // PartialMatch succeeds when the expression matches anywhere in the key. For example, "^user_"
  // keeps "user_42" and drops "order_7".
  if (!RE2::PartialMatch(key, KeyRegex)) return Error();
  return Next()->Deletion(seqno, revseqno, cas, flags, expiry, datatype, vbid, std::move(key),
                          std::move(value));
}

Error RegexFilter::Expiration(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                              uint32_t expiry, uint8_t datatype, uint16_t vbid, std::string key,
                              std::string value) {
  if (!RE2::PartialMatch(key, KeyRegex)) return Error();
  return Next()->Expiration(seqno, revseqno, cas, flags, expiry, datatype, vbid, std::move(key),
                            std::move(value));
}

Error RegexFilter::Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                            uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                            std::string key, std::string value,
                            utils::ReadAheadBudget::Share share) {
  if (!RE2::PartialMatch(key, KeyRegex)) return Error();
  // Only the decoded copy is matched; the compressed value and its datatype are forwarded
  // unchanged.
  if (datatype & kDatatypeSnappy) {
    auto decoded = SnappyDecode(value);
    // A corrupt or oversized compressed value stops the stream with the decoder's error instead of
    // silently dropping the document.
    if (!decoded.ok()) return decoded.error();
    if (!RE2::PartialMatch(decoded.value(), ValueRegex)) return Error();
  } else if (!RE2::PartialMatch(value, ValueRegex)) {
    return Error();
  }
  return Next()->Mutation(seqno, revseqno, cas, flags, expiry, locktime, datatype, vbid,
                          std::move(key), std::move(value), std::move(share));
}

// The filter is built first and checked afterwards, because RE2 reports a compile failure through
// ok() and error() on the object rather than by throwing.
utils::Result<std::shared_ptr<DataFilter>> CreateRegexFilter(const std::string& keyFilter,
                                                             const std::string& valueFilter) {
  auto filter = std::make_shared<RegexFilter>(keyFilter, valueFilter);
  if (!filter->KeyRegex.ok()) {
    return utils::NewError(
        fmt::format("invalid key filter expression `{}`: {}", keyFilter, filter->KeyRegex.error()));
  }
  if (!filter->ValueRegex.ok()) {
    return utils::NewError(fmt::format("invalid value filter expression `{}`: {}", valueFilter,
                                       filter->ValueRegex.error()));
  }
  // Next is not set here; the data step links it before any document flows.
  return std::shared_ptr<DataFilter>(std::move(filter));
}

}  // namespace backup::plan
