// Any bytes read as a JSON-lines file and as a JSON list, through tiny buffers, tiny
// chunks and batches and a tiny document limit: nothing may crash, no document handed on is
// longer than the limit, every list element handed on is valid JSON, the lines reader accounts
// for every input byte (documents handed on plus lines passed over), and a list read to its
// end without error, no element passed over, was one JSON value with nothing but white space
// after it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "backup/jsondata/document_limit.h"
#include "backup/jsondata/input_file.h"
#include "backup/jsondata/lines_reader.h"
#include "backup/jsondata/list_reader.h"
#include "fuzz/jsondata/memory_file.h"
#include "nvjson/scanner.h"
#include "nvlog/nvlog.h"

namespace {

using backup::jsondata::InputFile;
using backup::jsondata::JSONReaderBase;
using backup::jsondata::RecordLimits;
using backup::jsondata::RecordTooLargeError;

struct Drained {
  uint64_t held = 0;     // bytes of documents handed on
  uint64_t skipped = 0;  // bytes of records passed over
  bool fatal = false;
};

// The file a run would have opened for its reader.
std::unique_ptr<InputFile> Opened(const std::string& path) {
  auto file = InputFile::Open(path);
  if (!file.ok()) std::abort();
  return std::move(*file);
}

Drained Drive(JSONReaderBase& reader, size_t max_document, bool json_elements) {
  Drained out;
  for (;;) {
    auto step = reader.Step();
    if (step.error && step.more) {
      const auto* big = step.error.As<RecordTooLargeError>();
      if (big == nullptr || big->size() <= max_document) std::abort();
      out.skipped += big->size();
    }
    if (!step.more) {
      out.fatal = static_cast<bool>(step.error);
      break;
    }
  }
  while (auto item = reader.Next()) {
    if (item->bytes.size() > max_document) std::abort();
    if (json_elements && !nvjson::Valid(item->bytes)) std::abort();
    out.held += item->bytes.size();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    nvlog::SetLevel(nvlog::kError + 1);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const size_t buffer = 1 + data[0] % 16;
  const size_t max_document = 1 + data[1] % 64;
  const std::string_view content(reinterpret_cast<const char*>(data) + 2, size - 2);
  fuzzing::MemoryFile file(content);
  const RecordLimits limits{max_document, 4096};
  {
    backup::jsondata::LinesReader lines(Opened(file.Path()), 0, 0, buffer, limits);
    // Chunks of a few lines and bytes, so that lines cross their edges too.
    lines.set_batch_limits({64, size_t{1} + data[0] % 3, size_t{1} + data[1] % 32});
    Drained d = Drive(lines, max_document, false);
    if (!d.fatal && d.held + d.skipped != content.size()) std::abort();
  }
  {
    backup::jsondata::ListReader list(Opened(file.Path()), 0, 0, buffer, limits);
    // Batches of a few elements, so that the first invalid one falls anywhere in them.
    list.set_batch_limits({size_t{1} + data[1] % 4, 1000, 1 << 20});
    Drained d = Drive(list, max_document, true);
    if (!d.fatal && d.skipped == 0 && !nvjson::Valid(content)) std::abort();
  }
  return 0;
}
