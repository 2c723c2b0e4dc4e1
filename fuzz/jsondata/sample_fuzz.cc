// Any bytes as a sample set: as a zip archive (the fuzzer mutates seeds that are
// archives), and as a folder whose documents, design document and index statements are
// the input's pieces between NUL bytes. Nothing may crash, no document handed on is over
// the document limit, and the design documents and statements either decode or fail
// with an error.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "backup/jsondata/document_limit.h"
#include "backup/jsondata/sample_importer.h"
#include "nvlog/nvlog.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "sample-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<long>(content.size()));
}

void Load(const std::string& path) {
  auto importer = backup::jsondata::CreateJsonSampleImporter(path, 0, 0);
  if (!importer.ok()) return;
  auto reader = (*importer)->DocsReader();
  for (;;) {
    auto step = reader->Step();
    if (!step.more) break;
  }
  while (auto item = reader->Next()) {
    if (item->bytes.size() > backup::jsondata::kMaxDocumentSize) std::abort();
  }
  (void)(*importer)->Views();
  (void)(*importer)->Queries();
  (void)(*importer)->BucketSettings("b", "");
  (*importer)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    nvlog::SetLevel(nvlog::kError + 1);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  fs::remove_all(Scratch() / "set", ec);
  fs::remove(Scratch() / "set.zip", ec);

  WriteFile(Scratch() / "set.zip", input);
  Load((Scratch() / "set.zip").string());

  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t nul = input.find('\0', start);
    pieces.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos || pieces.size() == 8) break;
    start = nul + 1;
  }
  const fs::path set = Scratch() / "set";
  WriteFile(set / "design_docs" / "indexes.json", pieces.back());
  pieces.pop_back();
  if (!pieces.empty()) {
    WriteFile(set / "design_docs" / "view.json", pieces.back());
    pieces.pop_back();
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    WriteFile(set / "docs" / ("d" + std::to_string(i) + ".json"), pieces[i]);
  }
  Load(set.string());
  return 0;
}
