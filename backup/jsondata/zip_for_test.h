#pragma once
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace backup::jsondata::testing {

// Writes a zip archive at `path` holding `entries` in order: a name ending in
// "/" is a directory entry, anything else a file with the given content.
inline bool WriteZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (zip == nullptr) return false;
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      if (zip_dir_add(zip, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_RAW) < 0)
        return false;
      continue;
    }
    char* copy = static_cast<char*>(malloc(content.size() + 1));
    memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(zip, copy, content.size(), 1);
    if (src == nullptr || zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_RAW) < 0) return false;
  }
  return zip_close(zip) == 0;
}

}  // namespace backup::jsondata::testing
