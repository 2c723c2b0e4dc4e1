#include "backup/jsondata/parallelizer.h"

#include <exception>
#include <thread>
#include <vector>

#include "backup/plan/errors.h"
#include "backup/utils/vbucket.h"
#include "nvjson/parser.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

utils::Error Parallelizer::Consume(QueuedItem& item) {
  // Every reader here fills the bytes; an empty document reads as null.
  std::string bytes = item.bytes.empty() ? std::string("null") : std::move(item.bytes);
  auto reject = [&](utils::Error e) {
    if (errors_) {
      errors_->Mutation(0, 0, 0, kDocumentFlags, 0, 0, 0, 0, std::string(), std::move(bytes));
    }
    return e;
  };
  nvjson::Object object;
  if (utils::Error e = nvjson::ParseObject(bytes, &object)) return reject(std::move(e));
  std::string key;
  if (generator_) {
    auto made = generator_(object);
    if (!made.ok()) return reject(made.error());
    key = std::move(*made);
  } else {
    key = std::move(item.key);
  }
  auto vbid = static_cast<uint16_t>(utils::GetVBucketId(key));
  return callbacks_->Mutation(0, 0, 0, kDocumentFlags, 0, 0, 0, vbid, std::move(key),
                              std::move(bytes));
}

void Parallelizer::Load() {
  std::vector<QueuedItem> batch;
  while (reader_->NextBatch(&batch)) {
    for (QueuedItem& item : batch) {
      utils::Error error;
      try {
        error = Consume(item);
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
