// Any bytes read as CSV through tiny buffers and a tiny record limit, with a separator
// taken from the input: nothing may crash, no row holds more than the limit, a row is
// cut to one field past the header's width, every cell's inferred type encodes as JSON
// that reads back as the same kind of value, and each row's object, built column by
// column under the header's names (empty cells left out), is the one setting its members
// by name gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "backup/csvdata/csv_reader.h"
#include "backup/csvdata/field_names.h"
#include "backup/csvdata/infer_type.h"
#include "backup/jsondata/document_limit.h"
#include "nvjson/encoder.h"
#include "nvjson/parser.h"

namespace {

// The input as a file the reader can open by path (an anonymous memory file).
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view content) : fd_(::memfd_create("csv", MFD_CLOEXEC)) {
    for (size_t done = 0; done < content.size();) {
      ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

void CheckInferred(std::string_view cell) {
  nvjson::Value v = backup::csvdata::InferType(cell);
  std::string json;
  if (nvjson::Encode(v, &json)) std::abort();  // only numbers JSON can hold are inferred
  auto back = nvjson::Parse(json);
  if (!back.ok()) std::abort();
  if (back->kind() != v.kind()) std::abort();
}

void CheckObject(const backup::csvdata::FieldNames& names,
                 backup::csvdata::FieldNames::Builder& builder, const backup::csvdata::Row& row) {
  nvjson::Object by_name;
  for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
    if (row[i].empty()) continue;
    by_name.Set(names.name(i), nvjson::Value(row[i]));
    builder.Add(i, nvjson::Value(row[i]));
  }
  if (!(builder.Take() == by_name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t buffer = 1 + data[0] % 16;
  const size_t max_document = 1 + data[1] % 128;
  const char32_t separators[] = {',', '\t', ';', '|', 0xA7, 0x2603, '"', 0};
  const char32_t separator = separators[data[2] % 8];
  const std::string_view content(reinterpret_cast<const char*>(data) + 3, size - 3);
  MemoryFile file(content);
  auto in = backup::jsondata::InputFile::Open(file.Path());
  if (!in.ok()) std::abort();
  backup::jsondata::BufferedReader buffered(in->get(), buffer);
  backup::csvdata::CsvReader reader(&buffered, separator, {max_document, 8192});
  size_t width = 0;
  bool have_header = false;
  std::optional<backup::csvdata::FieldNames> names;
  std::optional<backup::csvdata::FieldNames::Builder> builder;
  for (;;) {
    auto row = reader.Read();
    if (!row.ok()) {
      if (row.error().As<backup::jsondata::RecordTooLargeError>() != nullptr) continue;
      break;
    }
    size_t bytes = 0;
    for (const std::string& cell : *row) {
      bytes += cell.size();
      CheckInferred(cell);
    }
    if (bytes > max_document) std::abort();
    if (!have_header) {
      have_header = true;
      width = row->size();
      reader.LimitFields(width);
      names.emplace(*row);
      builder.emplace(*names);
    } else if (row->size() > width + 1 || reader.FieldCount() < row->size()) {
      std::abort();
    } else {
      CheckObject(*names, *builder, *row);
    }
  }
  return 0;
}
