#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "backup/jsondata/key_function.h"
#include "backup/jsondata/reader.h"
#include "backup/jsondata/sink_feed.h"
#include "backup/plan/data_callbacks.h"
#include "backup/utils/atomic_bool.h"
#include "nvjson/value.h"

namespace backup::jsondata {

// Parallelizer runs one data step of the JSON source: the calling thread
// drives the reader while `threads` loader threads decode each document, key
// it, and hand it to `callbacks`; documents that cannot be decoded or keyed go
// to `errors` (when given) as they were read. A record the reader passes over
// (too large, unreadable) fails the run once the rest are loaded. Once the sink
// gives up (SinkFeed), reading stops, the documents not handed on yet are only
// checked for the errors file, and the run fails with the sink's close error.
// Whatever happens, the loaders are joined and `callbacks` closed before Execute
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
        errors_(std::move(errors)),
        feed_(*callbacks_, threads < 1 ? 1 : threads, [this] { reader_->Stop(); }) {}

  utils::Error Execute();

 private:
  void Load();
  // Load for a reader that leaves the check of its documents to the loaders.
  void LoadChecked();
  // A document's text as loaded, decoded as far as its key needs.
  static std::string_view Text(std::string_view bytes);
  utils::Error Decode(std::string_view text, nvjson::Object* object) const;
  // Keys a decoded document and hands it to the callbacks with its budget share, or,
  // when it could not be decoded or keyed, to the errors file (the share then goes
  // back); the error is the document's.
  utils::Error HandOn(std::string_view key, std::string_view text, const nvjson::Object& object,
                      utils::Error decoded, utils::ReadAheadBudget::Share share);
  // Logs a document's error and fails the run for it.
  void Report(utils::Error error);

  int threads_;
  JSONReaderBase* reader_;
  KeyFunction generator_;
  std::shared_ptr<plan::DataCallbacks> callbacks_;
  std::shared_ptr<plan::DataCallbacks> errors_;
  SinkFeed feed_;
  utils::AtomicBool failed_;

  // A batch decoded by a loader, waiting for its turn to be let through. Parked
  // batches are held in the budget by their shares, as queued ones are.
  struct Decoded {
    DocumentBatch batch;
    std::vector<nvjson::Object> objects;
    std::vector<utils::Error> errors;
    size_t first_invalid = 0;
    utils::Error why;
  };
  std::mutex park_mu_;
  std::map<uint64_t, Decoded> parked_;  // by seq; guarded by park_mu_
};

}  // namespace backup::jsondata
