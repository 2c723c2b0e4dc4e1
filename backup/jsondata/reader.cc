#include "backup/jsondata/reader.h"

#include <chrono>
#include <limits>

#include "backup/utils/url.h"

namespace backup::jsondata {

std::optional<QueuedItem> JSONReaderBase::Next() {
  using namespace std::chrono_literals;
  for (;;) {
    // The state is read before the queue: every reader queues its last document
    // before it sets kFinished, so "finished and empty" really means drained.
    ReaderState s = state();
    if (auto item = queue_.TryPop()) return item;
    if (s == ReaderState::kFinished) return std::nullopt;
    if (auto item = queue_.PopFor(25ms)) return item;
  }
}

std::string InvalidSchemeError::Message() const {
  return "Invalid scheme error for `" + uri_ + "`, expected " + schemes_;
}

utils::Result<std::string> DatasetPath(const std::string& uri) {
  auto parsed = utils::ParseUrl(uri);
  if (!parsed.ok()) return parsed.error();
  if (parsed->scheme != "file") return utils::MakeError<InvalidSchemeError>(uri, "file://");
  return uri.size() < 7 ? std::string() : uri.substr(7);
}

bool LimitReached(uint64_t read, uint64_t limit, uint64_t skip) {
  if (limit == 0) return false;
  uint64_t end = skip > std::numeric_limits<uint64_t>::max() - limit
                     ? std::numeric_limits<uint64_t>::max()
                     : skip + limit;
  return read == end;
}

}  // namespace backup::jsondata
