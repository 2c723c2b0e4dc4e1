#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "backup/jsondata/line_file_writer.h"
#include "backup/plan/data_callbacks_wrapper.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// JsonListCallbacks writes the documents it receives to a file as one JSON
// array: "[", the values in queue order separated by "," and a line feed, then
// "]"; no documents give "[]". Only JSON objects (and null, kept as it came)
// are written, byte for byte as received; with `include_key` each object gets
// its key in that field and is encoded anew (a null is then skipped).
// Deletions, expirations, snapshot markers and failover logs are dropped.
//
// It owns a LineFileWriter in list framing (its queue of 5000 values and 64 MiB, writer
// thread, 64 MiB buffer and 250 ms idle wait). Mutation may be called from any
// number of threads at once and waits while the queue is full; Close once,
// after the last Mutation (later calls report SinkClosedError()), writes out
// the values; Finish, once the export has succeeded, writes the "]". A list
// that is not finished (its export failed, was interrupted, or it was dropped)
// has no "]": it does not read as a whole export.
class JsonListCallbacks final : public plan::DataCallbacksWrapper {
 public:
  JsonListCallbacks(const JsonListCallbacks&) = delete;
  JsonListCallbacks& operator=(const JsonListCallbacks&) = delete;

  // Drains the queue and flushes: the OutputWriteError of a failed write.
  utils::Error Close() override;
  // Writes "]" and closes the file: the OutputWriteError of a failed write, or
  // the result of closing the file. From the thread that closed.
  utils::Error Finish() { return writer_->Finish(); }
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value,
                        utils::ReadAheadBudget::Share share) override;
  void RoomWanted() override { writer_->RoomWanted(); }

 private:
  friend utils::Result<std::shared_ptr<JsonListCallbacks>> CreateJsonListCallbacks(
      const std::string& path, const std::string& include_key, utils::ReadAhead read_ahead);
  JsonListCallbacks(std::unique_ptr<LineFileWriter> writer, std::string include_key)
      : DataCallbacksWrapper(plan::DiscardCallbacks()),
        writer_(std::move(writer)),
        include_key_(std::move(include_key)) {}

  std::unique_ptr<LineFileWriter> writer_;
  std::string include_key_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
};

// Creates (or truncates) the file at `path`, write-only with mode 0660, and
// starts its writer thread; the error of opening the file otherwise. The values come with
// shares of `read_ahead`'s budget (see LineFileWriter).
utils::Result<std::shared_ptr<JsonListCallbacks>> CreateJsonListCallbacks(
    const std::string& path, const std::string& include_key, utils::ReadAhead read_ahead = {});

}  // namespace backup::jsondata
