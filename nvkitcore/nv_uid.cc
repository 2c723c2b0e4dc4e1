/*
 * Makes random 8-byte ids from OpenSSL's RAND_bytes and renders them as lower-case hex text, two
 * digits per byte, high nibble first, in the array's order.
 */
#include "nvkitcore/nv_uid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "nvkitcore/logging.h"

namespace nvkitcore {

NvUid RandomNvUid() {
  NvUid uid{};
  if (RAND_bytes(uid.data(), static_cast<int>(uid.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    LogWarnf("Crypto read failed: {}", text);
  }
  return uid;
}

std::string FormatNvUid(const NvUid& uid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(uid.size() * 2);
  for (std::uint8_t b : uid) {
    // The high four bits pick the first digit and the low four bits the second, so byte 0x3a
    // becomes "3" then "a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace nvkitcore
