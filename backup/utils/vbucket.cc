#include "backup/utils/vbucket.h"

#include <zlib.h>

namespace backup::utils {

uint32_t KeyCrc32(std::string_view key) {
  // zlib's crc32 is the reflected 0xEDB88320 polynomial with the usual
  // initial value and final complement; feed it in chunks its uInt can hold.
  uLong crc = crc32(0L, Z_NULL, 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t left = key.size();
  while (left > 0) {
    uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace backup::utils
