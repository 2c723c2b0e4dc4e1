#pragma once
#include <memory>
#include <string>

#include "backup/jsondata/line_file_writer.h"
#include "backup/plan/data_callbacks_wrapper.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// JsonLineCallbacks writes the documents it receives to a file, one JSON value
// per line, through a LineFileWriter it owns. As the import's errors file
// (allow_non_json_values) it takes any bytes, compacting those that are JSON;
// as the export's "lines" output it takes JSON objects only and may add the
// key under `include_key`. Only mutations are written: deletions, expirations,
// snapshot markers and failover logs are dropped. Mutation may be called from
// any number of threads; Close exactly once, after the last Mutation.
class JsonLineCallbacks final : public plan::DataCallbacksWrapper {
 public:
  JsonLineCallbacks(std::unique_ptr<LineFileWriter> writer, std::string include_key,
                    bool allow_non_json_values)
      : DataCallbacksWrapper(plan::DiscardCallbacks()),
        writer_(std::move(writer)),
        include_key_(std::move(include_key)),
        allow_non_json_values_(allow_non_json_values) {}

  // The file ends with its last value: closing finishes it.
  utils::Error Close() override {
    utils::Error closed = writer_->Close();
    utils::Error finished = writer_->Finish();
    return closed ? closed : finished;
  }
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value,
                        utils::ReadAheadBudget::Share share) override;
  void RoomWanted() override { writer_->RoomWanted(); }

 private:
  std::unique_ptr<LineFileWriter> writer_;
  std::string include_key_;
  bool allow_non_json_values_;
};

// Creates (or truncates) the file, write-only with mode 0660, and starts its
// writer thread. The values come with shares of `read_ahead`'s budget (see
// LineFileWriter).
utils::Result<std::shared_ptr<JsonLineCallbacks>> CreateJsonLineCallbacks(
    const std::string& path, const std::string& include_key, bool allow_non_json_values,
    utils::ReadAhead read_ahead = {});

}  // namespace backup::jsondata
