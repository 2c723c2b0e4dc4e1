#include "backup/jsondata/parallelizer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "backup/plan/errors.h"
#include "backup/utils/thread.h"
#include "backup/utils/vbucket.h"
#include "nvjson/scalar_fields.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

utils::Error Parallelizer::Decode(std::string_view text, nvjson::Object* object) const {
  // Only the fields the key is made of are decoded, and only as far as a key can use
  // them (scalars, text as written); the rest is checked alone.
  static const std::vector<std::string> kNoFields;
  return nvjson::ParseObjectScalarFields(text, generator_ ? generator_.fields() : kNoFields,
                                         object);
}

utils::Error Parallelizer::HandOn(std::string_view key, std::string_view text,
                                  const nvjson::Object& object, utils::Error decoded,
                                  utils::ReadAheadBudget::Share share) {
  auto reject = [&](utils::Error e) {
    if (errors_) {
      plan::HandOnDocument(*errors_, 0, std::string(), std::string(text),
                           utils::ReadAheadBudget::Share());
    }
    return e;
  };
  if (decoded) return reject(std::move(decoded));
  std::string made_key;
  if (generator_) {
    auto made = generator_(object);
    if (!made.ok()) return reject(made.error());
    made_key = std::move(*made);
  } else {
    if (utils::Error e = utils::keygen::CheckKeyLength(key)) return reject(std::move(e));
    made_key = std::string(key);
  }
  auto vbid = static_cast<uint16_t>(utils::GetVBucketId(made_key));
  return feed_.HandOn(vbid, std::move(made_key), std::string(text), std::move(share));
}

// Every reader here fills the bytes; an empty document reads as null.
std::string_view Parallelizer::Text(std::string_view bytes) {
  return bytes.empty() ? std::string_view("null") : bytes;
}

void Parallelizer::Report(utils::Error error) {
  if (error) {
    nvlog::Error(error);
    failed_.Store(true);
  }
}

void Parallelizer::Load() {
  // An exception (out of memory) is not a document's failure: it leaves the
  // thread's guard and ends the run.
  DocumentBatch batch;
  nvjson::Object object;
  if (!reader_->ChecksDocuments()) {
    while (reader_->NextBatch(&batch)) {
      for (size_t i = 0; i < batch.size(); ++i) {
        std::string_view text = Text(batch.bytes(i));
        utils::Error decoded = Decode(text, &object);
        Report(HandOn(batch.key(i), text, object, std::move(decoded), batch.ShareOf(i)));
      }
    }
  } else {
    LoadChecked();
  }
  feed_.LoaderEnded();
}

void Parallelizer::LoadChecked() {
  // The reader leaves the check of its documents to the loaders, which decode
  // them anyway: a batch is decoded whole, then handed on as far as the reader
  // lets it through, which it does in the order the batches were read. A batch
  // whose turn has not come is parked, decoded, for the loader that lets its
  // predecessor through to hand on too, so no loader waits for a slower one.
  Decoded mine;
  std::vector<Decoded> ready;
  while (reader_->TakeBatch(&mine.batch)) {
    DocumentBatch& batch = mine.batch;
    const size_t n = batch.size();
    mine.objects.resize(std::max(mine.objects.size(), n));
    mine.errors.assign(n, utils::Error());
    mine.first_invalid = n;
    mine.why = utils::Error();
    for (size_t i = 0; i < n; ++i) {
      mine.errors[i] = Decode(Text(batch.bytes(i)), &mine.objects[i]);
      if (!mine.errors[i]) continue;
      // Valid JSON that is no object is the document's failure, not the read's.
      if (utils::Error e = reader_->CheckDocument(batch.bytes(i))) {
        mine.first_invalid = i;
        mine.why = std::move(e);
        break;
      }
    }
    ready.clear();
    {
      std::unique_lock lock(park_mu_);
      if (!reader_->TryAdmit(&batch, mine.first_invalid, mine.why)) {
        uint64_t seq = batch.seq();
        parked_.emplace(seq, std::move(mine));
        mine = Decoded();
        continue;
      }
      ready.push_back(std::move(mine));
      mine = Decoded();
      while (!parked_.empty()) {
        Decoded& next = parked_.begin()->second;
        if (!reader_->TryAdmit(&next.batch, next.first_invalid, next.why)) break;
        ready.push_back(std::move(next));
        parked_.erase(parked_.begin());
      }
    }
    for (Decoded& d : ready) {
      for (size_t i = 0; i < d.batch.size(); ++i) {
        Report(HandOn(d.batch.key(i), Text(d.batch.bytes(i)), d.objects[i], std::move(d.errors[i]),
                      d.batch.ShareOf(i)));
      }
      // What the documents dropped by the check held goes back now.
      d.batch.ReleaseShare();
    }
    // Its buffers serve the next batch.
    mine = std::move(ready.back());
  }
}

utils::Error Parallelizer::Execute() {
  // At least one loader, or queued documents would never be taken.
  int n = threads_ < 1 ? 1 : threads_;
  std::vector<utils::Thread> loaders;
  loaders.reserve(n);
  for (int i = 0; i < n; ++i) loaders.emplace_back("json loader", [this] { Load(); });

  StepResult step;
  while (feed_.BeginRead()) {
    step = reader_->Step();
    feed_.EndRead();
    if (!step.more) break;
    // A record the reader passed over (logged by it) fails the run once the
    // rest are loaded.
    if (step.error) failed_.Store(true);
  }

  if (step.error && !step.more) nvlog::Error(step.error);
  // The loaders drain what is queued and end once the reader is finished or
  // stopped; on every path they are joined before the callbacks close.
  for (auto& t : loaders) t.Join();
  utils::Error close_error = feed_.Close();
  // Once the sink gave up, what it says is the run's outcome.
  if (feed_.GaveUp()) return close_error;
  if (step.error && !step.more) return step.error;
  if (close_error) return close_error;
  if (failed_.Load()) return plan::TransferError();
  return {};
}

}  // namespace backup::jsondata
