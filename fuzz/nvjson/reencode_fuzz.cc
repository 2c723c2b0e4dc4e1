// Any bytes re-encoded with a key field by the re-encoder and through the document model
// (ParseObject, Object::Set, Encode): both must refuse the same texts with the same
// errors, take null alike, and otherwise write the same bytes. The first byte picks the
// field's name and the key.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nvjson/encoder.h"
#include "nvjson/object_reencoder.h"
#include "nvjson/parser.h"

namespace {

struct Outcome {
  std::string out;
  std::string error;
  bool is_null = false;
  bool operator==(const Outcome& o) const {
    return out == o.out && error == o.error && is_null == o.is_null;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kNames[] = {"id", "a", "", "\xff", "<&>", "\xc3\xa9", "dup", "b"};
  static const char* kKeys[] = {"k1", "", "\xfe\xff", "line\nbreak \"q\" <&>"};
  const std::string_view name = kNames[data[0] & 7];
  const std::string_view key = kKeys[(data[0] >> 3) & 3];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome tree;
  nvjson::Object object;
  if (nvjson::Error e = nvjson::ParseObject(text, &object, &tree.is_null)) {
    tree.error = e.Message();
  } else if (!tree.is_null) {
    object.Set(std::string(name), nvjson::Value(key));
    if (nvjson::Error e = nvjson::Encode(nvjson::Value(std::move(object)), &tree.out)) {
      tree.error = e.Message();
    }
  }

  Outcome reencoded;
  if (nvjson::Error e =
          nvjson::ReencodeWithText(text, name, key, &reencoded.out, &reencoded.is_null)) {
    reencoded.error = e.Message();
    if (!reencoded.out.empty()) std::abort();
  }
  if (!(tree == reencoded)) std::abort();
  return 0;
}
