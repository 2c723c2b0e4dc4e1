/*
 * Builds the list-framed LineFileWriter behind JsonListCallbacks and filters each mutation before
 * queueing it. Without a key field a value is only checked and then queued unchanged; with one it
 * is rewritten by WithKeyField or dropped. Close sets an atomic flag under a mutex so only the
 * first call closes the writer, and any mutation after that is refused.
 */
#include "backup/jsondata/json_list_callbacks.h"

#include "backup/jsondata/key_field.h"
#include "backup/plan/errors.h"
#include "nvjson/scalar_fields.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

using utils::Error;

utils::Result<std::shared_ptr<JsonListCallbacks>> CreateJsonListCallbacks(
    const std::string& path, const std::string& include_key, utils::ReadAhead read_ahead) {
  auto writer = LineFileWriter::Create(path, LineFileWriter::kList, {}, std::move(read_ahead));
  if (!writer.ok()) return writer.error();
  // The constructor is private, so the friend uses new; std::make_shared could not reach it.
  return std::shared_ptr<JsonListCallbacks>(new JsonListCallbacks(std::move(*writer), include_key));
}

utils::Error JsonListCallbacks::Mutation(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t,
                                         uint8_t, uint16_t, std::string key, std::string value,
                                         utils::ReadAheadBudget::Share share) {
  if (closed_.load()) return plan::SinkClosedError();
  if (include_key_.empty()) {
    // Only checked, so nothing of it is built however deep it goes, and kept exactly as
    // stored, whitespace and all.
    nvjson::Object object;
    bool is_null = false;
    // A true result is a failure: arrays, scalars, binary and truncated text are skipped, while a
    // null passes and is written as it came.
    if (nvjson::ParseObjectScalarFields(value, {}, &object, &is_null)) {
      nvlog::Warnf("Value of key `%s` is not valid json, skipping", key);
      return {};
    }
    // The share moves with the value into the queue, so the writer holds it until the value is
    // written.
    writer_->Enqueue(std::move(value), std::move(share));
    return {};
  }
  // A value that cannot take the key field, null included, yields nothing and is dropped here; the
  // warning for it comes from WithKeyField.
  if (auto keyed = WithKeyField(include_key_, key, std::move(value))) {
    writer_->Enqueue(std::move(*keyed), std::move(share));
  }
  return {};
}

utils::Error JsonListCallbacks::Close() {
  std::lock_guard lock(close_mu_);
  // Only the first Close reaches the writer; the mutex makes a second Close wait until the first
  // has drained, then report SinkClosedError.
  if (closed_.exchange(true)) return plan::SinkClosedError();
  return writer_->Close();
}

}  // namespace backup::jsondata
