#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "backup/utils/error.h"

namespace nvkitcore {

// ConfigStreamSplitter cuts the body of an HTTP configuration stream into its JSON values
// as the bytes arrive: each complete top-level object or array is handed out as its exact
// text (whitespace between values, such as the cluster's keep-alive line feeds, is
// skipped). Used by the one thread that reads the stream.
class ConfigStreamSplitter {
 public:
  // One value may not grow beyond this (a peer's length is bounded like a packet's).
  static constexpr std::size_t kMaxBlockSize = 64u * 1024 * 1024;

  // Feeds bytes; `on_block` gets every value completed by them and returns false to stop
  // reading (Feed then returns at once with no error). A byte that cannot start a value,
  // or a value beyond kMaxBlockSize, is an error that sticks.
  backup::utils::Error Feed(std::string_view data,
                            const std::function<bool(std::string_view block)>& on_block);

  // True while a value has started but not ended (the end of the stream cuts it short).
  bool InValue() const { return depth_ > 0; }

 private:
  std::string block_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  backup::utils::Error failed_;
};

// The host of a URL up to its first ":" (an IPv6 host keeps its brackets and stops after
// them); the whole text when it is not a URL with a scheme.
std::string HostnameFromUri(std::string_view uri);

}  // namespace nvkitcore
