#include "backup/jsondata/parallelizer.h"

#include <exception>
#include <thread>
#include <vector>

#include "backup/plan/errors.h"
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
      utils::Error error;
      try {
        error = Consume(batch.key(i), batch.bytes(i));
      } catch (const std::exception& ex) {
        // A loader never dies: the document counts as failed.
        error = utils::NewError(std::string("loading a document failed: ") + ex.what());
      }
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
  std::vector<std::thread> loaders;
  loaders.reserve(n);
  for (int i = 0; i < n; ++i) loaders.emplace_back([this] { Load(); });

  StepResult step;
  do {
    step = reader_->Step();
  } while (step.more);

  if (step.error) nvlog::Error(step.error);
  // The loaders drain what is queued and end once the reader is finished; on
  // every path they are joined before the callbacks close.
  for (auto& t : loaders) t.join();
  utils::Error close_error = callbacks_->Close();
  if (step.error) return step.error;
  if (close_error) return close_error;
  if (failed_.Load()) return plan::TransferError();
  return {};
}

}  // namespace backup::jsondata
