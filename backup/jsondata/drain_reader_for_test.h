#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/jsondata/input_file.h"
#include "backup/jsondata/reader.h"
#include "backup/utils/thread.h"

namespace backup::jsondata {

// The file at `path` opened for a reader, as a run opens its dataset; nullptr
// when it cannot be opened.
inline std::unique_ptr<InputFile> OpenedFile(const std::string& path) {
  auto file = InputFile::Open(path);
  return file.ok() ? std::move(*file) : nullptr;
}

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

// Drives `reader` to its end on this thread while four loaders take what it
// queues, as the loaders of a run do: two an item at a time (Next), two a batch
// at a time (NextBatch). Each document's bytes go to `take`, from any of the
// loaders at once. Returns the last Step's result, after the loaders ended.
inline StepResult DriveWithLoaders(JSONReaderBase& reader,
                                   const std::function<void(std::string_view)>& take) {
  std::vector<utils::Thread> loaders;
  for (int t = 0; t < 2; ++t) {
    loaders.emplace_back("item loader", [&] {
      while (auto item = reader.Next()) take(item->bytes);
    });
    loaders.emplace_back("batch loader", [&] {
      DocumentBatch batch;
      while (reader.NextBatch(&batch)) {
        for (size_t i = 0; i < batch.size(); ++i) take(batch.bytes(i));
      }
    });
  }
  StepResult r;
  do {
    r = reader.Step();
  } while (r.more);
  for (auto& loader : loaders) loader.Join();
  return r;
}

inline std::vector<std::string> Bytes(const Drained& d) {
  std::vector<std::string> out;
  for (const auto& i : d.items) out.push_back(i.bytes);
  return out;
}

}  // namespace backup::jsondata
