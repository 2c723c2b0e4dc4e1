#pragma once
#include <zip.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace backup::jsondata {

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

// Writes a zip archive of one stored entry `name` holding `content`, whose
// headers claim (through the zip64 extension) an uncompressed size of
// `claimed` bytes: the archive lies about what its entry holds.
inline bool WriteLyingZip(const std::string& path, const std::string& name,
                          const std::string& content, uint64_t claimed) {
  std::string out;
  auto u16 = [&](uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto u64 = [&](uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  };
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  auto zip64_extra = [&] {
    u16(0x0001);
    u16(16);
    u64(claimed);
    u64(content.size());
  };
  // Local header, then the data.
  u32(0x04034b50);
  u16(45), u16(0), u16(0), u16(0), u16(0x21);
  u32(crc), u32(0xFFFFFFFF), u32(0xFFFFFFFF);
  u16(static_cast<uint32_t>(name.size())), u16(20);
  out += name;
  zip64_extra();
  out += content;
  // Central directory.
  const size_t cd_offset = out.size();
  u32(0x02014b50);
  u16(45), u16(45), u16(0), u16(0), u16(0), u16(0x21);
  u32(crc), u32(0xFFFFFFFF), u32(0xFFFFFFFF);
  u16(static_cast<uint32_t>(name.size())), u16(20), u16(0), u16(0), u16(0);
  u32(0), u32(0);
  out += name;
  zip64_extra();
  const size_t cd_size = out.size() - cd_offset;
  // End of central directory.
  u32(0x06054b50);
  u16(0), u16(0), u16(1), u16(1);
  u32(static_cast<uint32_t>(cd_size)), u32(static_cast<uint32_t>(cd_offset));
  u16(0);
  std::ofstream f(path, std::ios::binary);
  f << out;
  return static_cast<bool>(f);
}

}  // namespace backup::jsondata
