/*
 * Hands a document, field name and key to nvjson::ReencodeWithText and returns what it writes, or
 * logs a warning and returns nothing when that call fails or reports null.
 */
#include "backup/jsondata/key_field.h"

#include "nvjson/object_reencoder.h"
#include "nvlog/nvlog.h"

namespace backup::jsondata {

std::optional<std::string> WithKeyField(const std::string& field, const std::string& key,
                                        std::string value) {
  std::string out;
  bool is_null = false;
  const bool refused =
      static_cast<bool>(nvjson::ReencodeWithText(value, field, key, &out, &is_null));
  // Swapping with an empty string frees the input's buffer now, so the document is not held in
  // memory twice while the result is returned.
  std::string().swap(value);
  if (refused || is_null) {
    nvlog::Warnf("Value of key `%s` is not valid json, skipping", key);
    return std::nullopt;
  }
  return out;
}

}  // namespace backup::jsondata
