#include "backup/jsondata/json_line_callbacks.h"

#include "backup/jsondata/key_field.h"
#include "nvjson/scanner.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

using utils::Error;

utils::Result<std::shared_ptr<JsonLineCallbacks>> CreateJsonLineCallbacks(
    const std::string& path, const std::string& include_key, bool allow_non_json_values) {
  auto writer = LineFileWriter::Create(path);
  if (!writer.ok()) return writer.error();
  return std::make_shared<JsonLineCallbacks>(std::move(*writer), include_key,
                                             allow_non_json_values);
}

utils::Error JsonLineCallbacks::Mutation(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t,
                                         uint8_t, uint16_t, std::string key, std::string value,
                                         utils::ReadAheadBudget::Share) {
  std::string out;
  if (allow_non_json_values_) {
    // Not JSON: written exactly as received.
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
    writer_->Enqueue(std::move(value));
    return {};
  }
  if (auto keyed = WithKeyField(include_key_, key, std::move(value))) {
    writer_->Enqueue(std::move(*keyed));
  }
  return {};
}

}  // namespace backup::jsondata
