#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/utils/error.h"
#include "backup/utils/result.h"
#include "nvjson/value.h"

namespace nvkit {

using backup::utils::Error;

// A document value of raw bytes.
using Bytes = std::vector<std::uint8_t>;
// A destination or value that may hold any kind: nothing, bytes, text or JSON.
using AnyValue = std::variant<std::monostate, Bytes, std::string, nvjson::Value>;

// A typed JSON destination: decodes the document's JSON text into itself.
struct JsonDestination {
  std::function<Error(std::string_view json)> decode;
};
// A typed JSON value: appends its JSON serialisation.
struct JsonSource {
  std::function<Error(std::string* out)> encode;
};

// Where Decode puts a document: bytes, text, an any-value, a JSON value or a typed
// JSON destination.
using DecodeTarget = std::variant<Bytes*, std::string*, AnyValue*, nvjson::Value*, JsonDestination>;
// What Encode turns into a document. std::monostate is an absent value.
using EncodeSource = std::variant<std::monostate, Bytes, const Bytes*, std::string,
                                  const std::string*, const AnyValue*, nvjson::Value, JsonSource>;

// The common flags of the document formats.
inline constexpr std::uint32_t kJsonFlags = 0x02000000;
inline constexpr std::uint32_t kBinaryFlags = 0x03000000;
inline constexpr std::uint32_t kStringFlags = 0x04000000;

struct Encoded {
  std::string bytes;
  std::uint32_t flags = 0;
};

// Transcoder maps values to and from document bytes by the document flags.
class Transcoder {
 public:
  virtual ~Transcoder() = default;
  virtual Error Decode(std::string_view bytes, std::uint32_t flags, const DecodeTarget& out) = 0;
  virtual backup::utils::Result<Encoded> Encode(const EncodeSource& value) = 0;
};

// DefaultTranscoder: JSON, binary and string documents by their common flags; no
// compression. Stateless: any thread.
class DefaultTranscoder final : public Transcoder {
 public:
  // JSON (flags 0x02000000, or no flags at all) into any destination that can hold it,
  // binary (0x03000000) into bytes or an any-value, string (0x04000000) into text or an
  // any-value. Errors: "Unexpected value compression" (compression bits, or legacy flags
  // other than 0), "Unexpected flags value" (an unknown format), "You must encode
  // binary in a byte array or interface", "You must encode a string in a string or
  // interface", and JSON decoding errors.
  Error Decode(std::string_view bytes, std::uint32_t flags, const DecodeTarget& out) override;
  // Bytes with 0x03000000, text with 0x04000000, an any-value as what it holds, every
  // other value (an absent one too) as JSON with 0x02000000.
  backup::utils::Result<Encoded> Encode(const EncodeSource& value) override;
};

}  // namespace nvkit
