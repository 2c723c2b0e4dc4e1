#include "backup/jsondata/json_line_callbacks.h"

#include "backup/jsondata/key_field.h"
#include "nvjson/scanner.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

using utils::Error;

utils::Result<std::shared_ptr<JsonLineCallbacks>> CreateJsonLineCallbacks(
    const std::string& path, const std::string& include_key, bool allow_non_json_values,
    utils::ReadAhead read_ahead) {
  auto writer = LineFileWriter::Create(path, LineFileWriter::kLines, {}, std::move(read_ahead));
  if (!writer.ok()) return writer.error();
  return std::make_shared<JsonLineCallbacks>(std::move(*writer), include_key,
                                             allow_non_json_values);
}

utils::Error JsonLineCallbacks::Mutation(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t,
                                         uint8_t, uint16_t, std::string key, std::string value,
                                         utils::ReadAheadBudget::Share share) {
  std::string out;
  if (allow_non_json_values_) {
    // Not JSON: written exactly as received. A rejected document is done with once it is
    // here: its share goes back as the call returns.
    if (nvjson::Compact(value, &out)) out = std::move(value);
    writer_->Enqueue(std::move(out));
    return {};
  }
  if (include_key_.empty()) {
    // Without a key field the value is checked and compacted in one pass within its own
    // bytes, which then make the line: nothing is decoded or copied.
    bool is_null = false;
    if (nvjson::CompactObjectInPlace(&value, &is_null)) {
      nvlog::Warnf("Value of key `%s` is not valid json, skipping", key);
      return {};
    }
    writer_->Enqueue(std::move(value), std::move(share));
    return {};
  }
  if (auto keyed = WithKeyField(include_key_, key, std::move(value))) {
    writer_->Enqueue(std::move(*keyed), std::move(share));
  }
  return {};
}

}  // namespace backup::jsondata
