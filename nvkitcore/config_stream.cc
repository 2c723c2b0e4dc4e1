/*
 * Splits a streamed HTTP body into whole top-level JSON objects or arrays. It tracks bracket depth
 * and string state across calls, so a value cut between two Feed calls is joined back together in
 * block_. HostnameFromUri cuts the host out of a URL with plain string searches.
 */
#include "nvkitcore/config_stream.h"

#include <fmt/format.h>

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::NewError;

Error ConfigStreamSplitter::Feed(std::string_view data,
                                 const std::function<bool(std::string_view)>& on_block) {
  // Once an error is set, every later call returns that same error without reading the data.
  if (failed_) return failed_;
  std::size_t i = 0;
  while (i < data.size()) {
    if (depth_ == 0) {
      // Between values: skip whitespace; anything else must open an object or array.
      const char c = data[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
        continue;
      }
      if (c != '{' && c != '[') {
        failed_ = NewError(fmt::format("invalid character '{}' looking for beginning of value", c));
        return failed_;
      }
      // Starts a fresh block; the opening bracket itself is counted by the loop below, which
      // starts at it.
      block_.clear();
    }
    // Inside a value: copy up to where it ends (or the data ends).
    const std::size_t start = i;
    bool done = false;
    for (; i < data.size(); ++i) {
      const char c = data[i];
      // Inside a string only quotes and backslashes matter, so text such as "}{\"[" never changes
      // the depth.
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          ++i;
          done = true;
          break;
        }
      }
    }
    // The cap is checked before appending, so a value of exactly kMaxBlockSize bytes passes.
    if (block_.size() + (i - start) > kMaxBlockSize) {
      failed_ = NewError("configuration block too large");
      return failed_;
    }
    block_.append(data.substr(start, i - start));
    if (done) {
      std::string block = std::move(block_);
      block_.clear();
      // Returning false drops the bytes of data after this value; depth is already back at zero.
      if (!on_block(block)) return Error();
    }
  }
  return Error();
}

std::string HostnameFromUri(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::string(uri);
  std::string_view rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo ends at the last '@': "user:pw@host:1" leaves "host:1", and the colon cut then gives
  // "host".
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  // "[::1]:8091" gives "[::1]"; a bracket with no closing one falls through to the colon cut.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos) return std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace nvkitcore
