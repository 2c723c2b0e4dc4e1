#pragma once
#include <string>
#include <vector>

#include "backup/jsondata/reader.h"

namespace backup::jsondata {

// Drives `reader` to its end on this thread, as the loader's driver does, and
// returns every queued item. The reader's queue must be large enough.
struct Drained {
  std::vector<QueuedItem> items;
  utils::Error error;  // of the last Step
  // Texts of the errors that came with more = true: records passed over.
  std::vector<std::string> record_errors;
  int steps = 0;
};

inline Drained DriveAndDrain(JSONReader& reader) {
  Drained out;
  for (;;) {
    StepResult r = reader.Step();
    ++out.steps;
    if (!r.more) {
      out.error = r.error;
      break;
    }
    if (r.error) out.record_errors.push_back(r.error.Message());
  }
  while (auto item = reader.Next()) out.items.push_back(std::move(*item));
  return out;
}

inline std::vector<std::string> Bytes(const Drained& d) {
  std::vector<std::string> out;
  for (const auto& i : d.items) out.push_back(i.bytes);
  return out;
}

}  // namespace backup::jsondata
