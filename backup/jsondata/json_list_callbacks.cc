#include "backup/jsondata/json_list_callbacks.h"

#include <fcntl.h>

#include <chrono>

#include "backup/jsondata/buffered_file_output.h"
#include "backup/jsondata/line_file_writer.h"
#include "backup/plan/errors.h"
#include "nvjson/encoder.h"
#include "nvjson/parser.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

using utils::Error;

utils::Result<std::shared_ptr<JsonListCallbacks>> CreateJsonListCallbacks(
    const std::string& path, const std::string& include_key) {
  auto file = utils::OpenFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (!file.ok()) return file.error();
  std::shared_ptr<JsonListCallbacks> callbacks(
      new JsonListCallbacks(std::move(*file), path, include_key));
  callbacks->thread_ = std::thread([w = callbacks.get()] { w->Run(); });
  return callbacks;
}

JsonListCallbacks::JsonListCallbacks(utils::File file, std::string path, std::string include_key)
    : file_(std::move(file)), path_(std::move(path)), include_key_(std::move(include_key)) {}

JsonListCallbacks::~JsonListCallbacks() {
  // The writer thread must not outlive what it writes from.
  Close();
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
    queue_.Push(std::move(value));
    return {};
  }
  object.Set(include_key_, nvjson::Value(std::move(key)));
  std::string out;
  if (utils::Error e = nvjson::Encode(nvjson::Value(std::move(object)), &out)) return e;
  queue_.Push(std::move(out));
  return {};
}

void JsonListCallbacks::Run() {
  using namespace std::chrono_literals;
  BufferedFileOutput out(file_.fd(), path_, kBufferSize);
  bool failed = false;
  auto write = [&](std::string_view data) {
    if (utils::Error e = out.Write(data)) {
      nvlog::Error(e);
      failed = true;
    }
  };
  write("[");
  bool first = true;
  for (;;) {
    auto value = queue_.PopFor(250ms);
    if (value) {
      if (!first) write(",\n");
      write(*value);
      first = false;
      continue;
    }
    if (!complete_.Load()) continue;
    write("]");
    if (utils::Error e = out.Flush()) {
      nvlog::Error(e);
      failed = true;
    }
    wait_.Push(failed);
    return;
  }
}

utils::Error JsonListCallbacks::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return plan::SinkClosedError();
  complete_.Store(true);
  bool failed = true;  // no writer thread: nothing was written
  if (thread_.joinable()) {
    failed = wait_.Pop().value_or(true);
    thread_.join();
  }
  utils::Error close_error = file_.Close();
  if (failed) return DiskWriteError();
  return close_error;
}

}  // namespace backup::jsondata
