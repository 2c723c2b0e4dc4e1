#include "backup/csvdata/csv_source.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "backup/csvdata/csv_reader.h"
#include "backup/csvdata/field_names.h"
#include "backup/csvdata/infer_type.h"
#include "backup/jsondata/buffered_reader.h"
#include "backup/jsondata/input_file.h"
#include "backup/jsondata/reader.h"
#include "backup/jsondata/sink_feed.h"
#include "backup/plan/data_callbacks.h"
#include "backup/plan/errors.h"
#include "backup/utils/atomic_bool.h"
#include "backup/utils/blocking_queue.h"
#include "backup/utils/byte_budget.h"
#include "backup/utils/thread.h"
#include "backup/utils/vbucket.h"
#include "nvjson/encoder.h"
#include "nvlog/nvlog.h"

namespace backup::csvdata {
namespace {

// Rows are handed to the loaders at most this many bytes of them at a time (and
// CsvOptions::batch_rows rows), so reader and loaders meet on the queue once
// per batch.
constexpr size_t kBatchBytes = 256 * 1024;

// The shared state of one data step's loaders.
struct LoadState {
  const FieldNames* names;
  const CsvOptions* options;
  const jsondata::KeyFunction* keygen;
  jsondata::SinkFeed* feed;
  // Every batch holds at least one row, so the rows bound the batches too.
  utils::BlockingQueue<RowBatch> queue{CsvSource::kQueueCapacity};
  // The rows queued or being loaded, and their memory.
  utils::ByteBudget rows{CsvSource::kQueueCapacity};
  utils::ByteBudget budget{CsvSource::kQueueBytes};
  std::atomic<bool> done{false};
  utils::AtomicBool failed;
};

// What a batch holds in memory, as the queue's budget counts it.
size_t BatchBytes(const RowBatch& batch) { return batch.text_size() + batch.size() * sizeof(Row); }

void LoadRow(LoadState& s, FieldNames::Builder& builder, const RowBatch& batch, size_t r) {
  for (size_t i = 0; i < s.names->size(); ++i) {
    std::string_view cell = batch.field(r, i);
    if (s.options->omit_empty && cell.empty()) continue;
    builder.Add(i, s.options->infer_types ? InferType(cell) : nvjson::Value(cell));
  }
  nvjson::Value value(builder.Take());
  auto key = (*s.keygen)(value.as_object());
  if (!key.ok()) {
    std::string shown;
    nvjson::Encode(value, &shown);
    nvlog::Warn("Unable to generate key for document", shown);
    s.failed.Store(true);
    return;
  }
  std::string json;
  if (utils::Error e = nvjson::Encode(value, &json)) {
    nvlog::Warnf("Error marshaling document: %s", e.Message());
    s.failed.Store(true);
    return;
  }
  auto vbid = static_cast<uint16_t>(utils::GetVBucketId(*key));
  s.feed->HandOn(vbid, std::move(*key), std::move(json));
}

void Load(LoadState& s) {
  using namespace std::chrono_literals;
  FieldNames::Builder builder(*s.names);
  for (;;) {
    // The flag is read before the queue, so a loader never ends while a row it
    // could have taken is still queued.
    bool done = s.done.load(std::memory_order_acquire);
    std::optional<RowBatch> batch = s.queue.TryPop();
    if (!batch) {
      // Once the sink gave up, no more rows come.
      if (done || s.feed->GaveUp()) return;
      batch = s.queue.PopFor(25ms);
      if (!batch) continue;
    }
    for (size_t r = 0; r < batch->size(); ++r) LoadRow(s, builder, *batch, r);
    s.budget.Release(BatchBytes(*batch));
    s.rows.Release(batch->size());
  }
}

// Hands the rows read so far to the loaders, waiting while too many are queued
// or being loaded; drops them once the sink gave up.
void HandOver(LoadState& s, RowBatch* batch) {
  if (batch->empty()) return;
  if (s.feed->GaveUp()) {
    batch->Clear();
    return;
  }
  s.rows.Acquire(batch->size());
  s.budget.Acquire(BatchBytes(*batch));
  s.queue.Push(std::move(*batch));
  *batch = RowBatch();
}

}  // namespace

utils::Result<std::unique_ptr<CsvSource>> CreateCsvSource(
    std::unique_ptr<jsondata::Dataset> dataset, const std::string& key_expr,
    const std::string& bucket, const CsvOptions& options) {
  auto keygen = jsondata::MakeKeyFunction(key_expr);
  if (!keygen.ok()) return keygen.error();
  return std::make_unique<CsvSource>(bucket, dataset->TakeFile(), std::move(*keygen), options);
}

utils::Result<std::shared_ptr<value::Restrictions>> CsvSource::Restrictions(const std::string&,
                                                                            const std::string&) {
  auto r = std::make_shared<value::Restrictions>();
  r->ConflictResolution = "accept_all";
  return r;
}

utils::Error CsvSource::Data(const std::string&, const std::string&, const value::DataRanges&,
                             std::shared_ptr<plan::DataCallbacks> callbacks) {
  // Every way out of the data step closes the callbacks; the first error wins.
  auto fail = [&](utils::Error e) {
    callbacks->Close();
    return e;
  };
  // The file is read once, and closed when the step returns.
  std::unique_ptr<jsondata::InputFile> file = std::move(file_);
  if (!file) return fail(jsondata::DatasetReadError());
  jsondata::BufferedReader buffered(file.get(), options_.buffer_size);
  CsvReader reader(&buffered, options_.field_separator, options_.limits);

  auto header = reader.Read();
  if (!header.ok()) return fail(header.error());
  reader.LimitFields(header->size());

  const FieldNames names(std::move(*header));
  int n = options_.threads < 1 ? 1 : options_.threads;
  // Rows read stop at the next read once the sink gave up.
  jsondata::SinkFeed feed(*callbacks, n, nullptr);
  LoadState state;
  state.names = &names;
  state.options = &options_;
  state.keygen = &keygen_;
  state.feed = &feed;
  std::vector<utils::Thread> loaders;
  loaders.reserve(n);
  for (int i = 0; i < n; ++i) {
    loaders.emplace_back("csv loader", [&state, &feed] {
      Load(state);
      feed.LoaderEnded();
    });
  }

  utils::Error read_error;
  uint64_t rows_read = 0;
  uint64_t line = 1;
  RowBatch batch;
  for (;;) {
    if (jsondata::LimitReached(rows_read, options_.limit_rows, options_.skip_rows)) {
      nvlog::Log("Stopping dataset read because limit of %d rows reached", options_.limit_rows);
      break;
    }
    if (!feed.BeginRead()) break;
    utils::Error error = reader.ReadRow(&batch);
    feed.EndRead();
    if (error && error.As<jsondata::RecordTooLargeError>() != nullptr) {
      // Passed over without being held; unless it is one of the skipped rows,
      // the run fails once the rest are loaded.
      ++line;
      ++rows_read;
      if (options_.skip_rows == 0 || rows_read > options_.skip_rows) {
        nvlog::Error(error);
        state.failed.Store(true);
      }
      continue;
    }
    if (error) {
      if (!(error == jsondata::EndOfInput())) read_error = error;
      break;
    }
    ++line;
    ++rows_read;
    if (options_.skip_rows != 0 && rows_read <= options_.skip_rows) {
      batch.DropLastRow();
      continue;
    }
    if (reader.FieldCount() != names.size()) {
      nvlog::Warnf("Invalid number of fields on line %d: Expected %d, got %d", line, names.size(),
                   reader.FieldCount());
      batch.DropLastRow();
      continue;
    }
    if (batch.size() >= options_.batch_rows || batch.text_size() >= kBatchBytes) {
      HandOver(state, &batch);
    }
  }
  // The rows read before a read error are still loaded.
  HandOver(state, &batch);

  state.done.store(true, std::memory_order_release);
  // Wakes the loaders waiting for a batch: none will come.
  state.queue.Close();
  for (auto& t : loaders) t.Join();
  utils::Error close_error = feed.Close();
  // Once the sink gave up, what it says is the run's outcome.
  if (feed.GaveUp()) return close_error;
  if (read_error) return read_error;
  if (close_error) return close_error;
  if (state.failed.Load()) return plan::TransferError();
  return {};
}

}  // namespace backup::csvdata
