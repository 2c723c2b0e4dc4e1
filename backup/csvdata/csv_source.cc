#include "backup/csvdata/csv_source.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "backup/csvdata/csv_reader.h"
#include "backup/csvdata/field_names.h"
#include "backup/csvdata/infer_type.h"
#include "backup/jsondata/buffered_reader.h"
#include "backup/jsondata/import_budget.h"
#include "backup/jsondata/input_file.h"
#include "backup/jsondata/reader.h"
#include "backup/jsondata/sink_feed.h"
#include "backup/plan/data_callbacks.h"
#include "backup/plan/errors.h"
#include "backup/utils/atomic_bool.h"
#include "backup/utils/blocking_queue.h"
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

// Rows handed to the loaders, with the share of the budget they were paid with.
struct PaidRows {
  RowBatch rows;
  utils::ReadAheadBudget::Share share;
};

// The shared state of one data step's loaders.
struct LoadState {
  LoadState(utils::ReadAheadBudget& budget, const FieldNames& names)
      : budget(budget),
        // Every batch holds at least one row, and the budget bounds the rows paid for:
        // the queue never waits.
        queue(budget.ItemCapacity()),
        row_json_bytes(RowJsonBytes(names)) {}

  // What a row's document takes beside its cells' text: the braces, and each member's
  // name, quotes, colon and comma (a number written bare takes less; escapes more).
  static size_t RowJsonBytes(const FieldNames& names) {
    size_t bytes = 2;
    for (size_t i = 0; i < names.size(); ++i) bytes += names.name(i).size() + 6;
    return bytes;
  }

  const FieldNames* names;
  const CsvOptions* options;
  const jsondata::KeyFunction* keygen;
  jsondata::SinkFeed* feed;
  utils::ReadAheadBudget& budget;
  utils::BlockingQueue<PaidRows> queue;
  const size_t row_json_bytes;
  std::atomic<bool> done{false};
  utils::AtomicBool failed;
};

void LoadRow(LoadState& s, FieldNames::Builder& builder, const RowBatch& batch, size_t r,
             utils::ReadAheadBudget::Share& batch_share) {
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
  utils::ReadAheadBudget::Share share = batch_share.Split(json.size(), 1);
  s.feed->HandOn(vbid, std::move(*key), std::move(json), std::move(share));
}

void Load(LoadState& s) {
  using namespace std::chrono_literals;
  FieldNames::Builder builder(*s.names);
  for (;;) {
    // The flag is read before the queue, so a loader never ends while a row it
    // could have taken is still queued.
    bool done = s.done.load(std::memory_order_acquire);
    std::optional<PaidRows> batch = s.queue.TryPop();
    if (!batch) {
      // Once the sink gave up, no more rows come.
      if (done || s.feed->GaveUp()) return;
      batch = s.queue.PopFor(25ms);
      if (!batch) continue;
    }
    for (size_t r = 0; r < batch->rows.size(); ++r) {
      LoadRow(s, builder, batch->rows, r, batch->share);
    }
  }
}

// Hands the rows read so far to the loaders, paid for with a share of the budget
// (waiting in line for it while the documents read and not yet answered fill it);
// drops them once the sink gave up.
void HandOver(LoadState& s, utils::ReadAheadBudget::Waiter& waiter, RowBatch* batch) {
  if (batch->empty()) return;
  utils::ReadAheadBudget::Share share;
  if (!s.feed->GaveUp()) {
    share =
        s.budget.Take(batch->text_size() + batch->size() * s.row_json_bytes, batch->size(), waiter);
  }
  if (!share) {
    batch->Clear();
    return;
  }
  s.queue.Push(PaidRows{std::move(*batch), std::move(share)});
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
  std::optional<utils::ReadAheadBudget> own_budget;
  if (options_.budget == nullptr) {
    own_budget.emplace(jsondata::ImportBudgetLimits::kBytes,
                       jsondata::ImportBudgetLimits::kDocuments);
  }
  utils::ReadAheadBudget::Waiter waiter;
  // Rows read stop at the next read once the sink gave up, and a hand-over that waits
  // for room drops its rows at once.
  jsondata::SinkFeed feed(*callbacks, n, [&waiter] { waiter.Stop(); });
  LoadState state(options_.budget != nullptr ? *options_.budget : *own_budget, names);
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
      HandOver(state, waiter, &batch);
    }
  }
  // The rows read before a read error are still loaded.
  HandOver(state, waiter, &batch);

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
