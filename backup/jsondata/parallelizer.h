#pragma once
#include <memory>
#include <string_view>

#include "backup/jsondata/key_function.h"
#include "backup/jsondata/reader.h"
#include "backup/plan/data_callbacks.h"
#include "backup/utils/atomic_bool.h"

namespace backup::jsondata {

// Parallelizer runs one data step of the JSON source: the calling thread
// drives the reader while `threads` loader threads decode each document, key
// it, and hand it to `callbacks`; documents that cannot be decoded or keyed go
// to `errors` (when given) as they were read. A record the reader passes over
// (too large, unreadable) fails the run once the rest are loaded. Whatever
// happens, the loaders are joined and `callbacks` closed before Execute
// returns; an exception in a loader is its thread guard's, which ends the run. Borrowed objects
// must outlive Execute; one Execute per Parallelizer.
class Parallelizer {
 public:
  Parallelizer(int threads, JSONReaderBase* reader, KeyFunction generator,
               std::shared_ptr<plan::DataCallbacks> callbacks,
               std::shared_ptr<plan::DataCallbacks> errors)
      : threads_(threads),
        reader_(reader),
        generator_(std::move(generator)),
        callbacks_(std::move(callbacks)),
        errors_(std::move(errors)) {}

  utils::Error Execute();

 private:
  void Load();
  // One document.
  utils::Error Consume(std::string_view key, std::string_view bytes);

  int threads_;
  JSONReaderBase* reader_;
  KeyFunction generator_;
  std::shared_ptr<plan::DataCallbacks> callbacks_;
  std::shared_ptr<plan::DataCallbacks> errors_;
  utils::AtomicBool failed_;
};

}  // namespace backup::jsondata
