#include "backup/jsondata/parallelizer.h"

#include <vector>

#include "backup/plan/errors.h"
#include "backup/utils/thread.h"
#include "backup/utils/vbucket.h"
#include "nvjson/parser.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

utils::Error Parallelizer::Consume(std::string_view key, std::string_view bytes) {
  // Every reader here fills the bytes; an empty document reads as null.
  std::string_view text = bytes.empty() ? std::string_view("null") : bytes;
  auto reject = [&](utils::Error e) {
    if (errors_) {
      plan::HandOnDocument(*errors_, 0, std::string(), std::string(text));
    }
    return e;
  };
  // Only the fields the key is made of are decoded; the rest is checked alone.
  static const std::vector<std::string> kNoFields;
  nvjson::Object object;
  if (utils::Error e =
          nvjson::ParseObjectFields(text, generator_ ? generator_.fields() : kNoFields, &object)) {
    return reject(std::move(e));
  }
  std::string made_key;
  if (generator_) {
    auto made = generator_(object);
    if (!made.ok()) return reject(made.error());
    made_key = std::move(*made);
  } else {
    made_key = std::string(key);
  }
  auto vbid = static_cast<uint16_t>(utils::GetVBucketId(made_key));
  return plan::HandOnDocument(*callbacks_, vbid, std::move(made_key), std::string(text));
}

void Parallelizer::Load() {
  DocumentBatch batch;
  while (reader_->NextBatch(&batch)) {
    for (size_t i = 0; i < batch.size(); ++i) {
      // An exception (out of memory) is not a document's failure: it leaves the
      // thread's guard and ends the run.
      utils::Error error = Consume(batch.key(i), batch.bytes(i));
      if (error) {
        nvlog::Error(error);
        failed_.Store(true);
      }
    }
  }
}

utils::Error Parallelizer::Execute() {
  // At least one loader, or queued documents would never be taken.
  int n = threads_ < 1 ? 1 : threads_;
  std::vector<utils::Thread> loaders;
  loaders.reserve(n);
  for (int i = 0; i < n; ++i) loaders.emplace_back("json loader", [this] { Load(); });

  StepResult step;
  for (;;) {
    step = reader_->Step();
    if (!step.more) break;
    // A record the reader passed over (logged by it) fails the run once the
    // rest are loaded.
    if (step.error) failed_.Store(true);
  }

  if (step.error) nvlog::Error(step.error);
  // The loaders drain what is queued and end once the reader is finished; on
  // every path they are joined before the callbacks close.
  for (auto& t : loaders) t.Join();
  utils::Error close_error = callbacks_->Close();
  if (step.error) return step.error;
  if (close_error) return close_error;
  if (failed_.Load()) return plan::TransferError();
  return {};
}

}  // namespace backup::jsondata
