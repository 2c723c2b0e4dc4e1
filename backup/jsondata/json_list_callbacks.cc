#include "backup/jsondata/json_list_callbacks.h"

#include "backup/plan/errors.h"
#include "nvjson/encoder.h"
#include "nvjson/parser.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

using utils::Error;

utils::Result<std::shared_ptr<JsonListCallbacks>> CreateJsonListCallbacks(
    const std::string& path, const std::string& include_key) {
  auto writer = LineFileWriter::Create(path, LineFileWriter::kList);
  if (!writer.ok()) return writer.error();
  return std::shared_ptr<JsonListCallbacks>(new JsonListCallbacks(std::move(*writer), include_key));
}

utils::Error JsonListCallbacks::Mutation(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t,
                                         uint8_t, uint16_t, std::string key, std::string value) {
  if (closed_.load()) return plan::SinkClosedError();
  nvjson::Object object;
  bool is_null = false;
  // Without a key field the value is only checked, so no member is built.
  Error invalid = include_key_.empty() ? nvjson::ParseObjectFields(value, {}, &object, &is_null)
                                       : nvjson::ParseObject(value, &object, &is_null);
  if (invalid || (is_null && !include_key_.empty())) {
    nvlog::Warnf("Value of key `%s` is not valid json, skipping", key);
    return {};
  }
  if (include_key_.empty()) {
    // Kept exactly as stored, whitespace and all.
    writer_->Enqueue(std::move(value));
    return {};
  }
  object.Set(include_key_, nvjson::Value(std::move(key)));
  std::string out;
  if (utils::Error e = nvjson::Encode(nvjson::Value(std::move(object)), &out)) return e;
  writer_->Enqueue(std::move(out));
  return {};
}

utils::Error JsonListCallbacks::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return plan::SinkClosedError();
  return writer_->Close();
}

}  // namespace backup::jsondata
