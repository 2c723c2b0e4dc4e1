/*
 * Maps document bytes plus their 32-bit flags to typed destinations, and typed values back to
 * bytes plus flags. Decode turns the flags into a format and a compression through DecodeFlags and
 * refuses anything that is not uncompressed. It then fills the destination by format: binary and
 * string go only into a matching or any-value destination, and JSON goes through DecodeJson.
 * DecodeJson either hands the raw text to a typed destination or parses it and moves the parsed
 * value in. Encode picks the flags from the kind of source, unwraps an any-value by encoding what
 * it holds, and writes everything else as JSON.
 */
#include "nvkit/transcoder.h"

#include "nvjson/encoder.h"
#include "nvjson/parser.h"
#include "nvkit/errors.h"

namespace nvkit {
namespace {

// kUnknown stands for any format bits other than 2, 3 or 4, and for legacy flags other than 0.
enum class Format { kUnknown, kJson, kBinary, kString };
enum class Compression { kUnknown, kNone };

// Both fields start unknown, so any path through DecodeFlags that does not set them ends in an
// error from Decode.
struct Decoded {
  Format format = Format::kUnknown;
  Compression compression = Compression::kUnknown;
};

// A zero top byte marks legacy flags. Only 0 itself becomes uncompressed JSON. Any other legacy
// value, such as 0x00000001, keeps compression unknown, so Decode reports "Unexpected value
// compression" rather than a format error.
Decoded DecodeFlags(std::uint32_t flags) {
  Decoded d;
  if ((flags & 0xFF000000) == 0) {
    // Legacy flags: only "no flags" is known, and means JSON.
    if (flags == 0) {
      d.format = Format::kJson;
      d.compression = Compression::kNone;
    }
    return d;
  }
  // The format is bits 24–27 and the low 24 bits are ignored, so 0x02000006 masks to 0x02000000
  // and decodes as JSON.
  switch (flags & 0x0F000000) {
    case 0x02000000:
      d.format = Format::kJson;
      break;
    case 0x03000000:
      d.format = Format::kBinary;
      break;
    case 0x04000000:
      d.format = Format::kString;
      break;
    default:
      break;
  }
  // Any of bits 29–31 set makes the compression unknown. For example, 0x22000000 & 0xE0000000 is
  // 0x20000000, so that JSON value is refused.
  d.compression = (flags & 0xE0000000) == 0 ? Compression::kNone : Compression::kUnknown;
  return d;
}

// Yields "json: cannot unmarshal <kind> into value of type <type>", with the kind named from the
// parsed value.
Error TypeMismatch(const nvjson::Value& v, const char* type) {
  return backup::utils::NewError(std::string("json: cannot unmarshal ") +
                                 nvjson::Value::KindName(v.kind()) + " into value of type " + type);
}

// A typed destination gets the unparsed text, so its own decoder reports any syntax error. Every
// other destination is reached only after a successful parse, so a parse failure leaves it
// untouched.
Error DecodeJson(std::string_view bytes, const DecodeTarget& out) {
  if (const auto* dest = std::get_if<JsonDestination>(&out)) return dest->decode(bytes);
  auto parsed = nvjson::Parse(bytes);
  if (!parsed.ok()) return parsed.error();
  nvjson::Value& v = *parsed;
  return std::visit(
      [&](auto&& target) -> Error {
        using T = std::decay_t<decltype(target)>;
        // Value and AnyValue destinations take the parsed value whatever its kind; it is moved
        // because `parsed` is local.
        if constexpr (std::is_same_v<T, nvjson::Value*>) {
          *target = std::move(v);
        } else if constexpr (std::is_same_v<T, AnyValue*>) {
          *target = std::move(v);
        } else if constexpr (std::is_same_v<T, std::string*>) {
          // A JSON null succeeds and leaves the string as it was. Any other non-string, such as
          // the text "1", fails with a type mismatch.
          if (v.is_null()) return Error();
          if (!v.is_string()) return TypeMismatch(v, "string");
          *target = std::move(v.as_string());
        } else if constexpr (std::is_same_v<T, Bytes*>) {
          // Bytes travel in JSON only as encoded text, which this client never writes.
          if (v.is_null()) return Error();
          // Null succeeds without touching the bytes; every other JSON kind into Bytes is a
          // mismatch.
          return TypeMismatch(v, "[]uint8");
        }
        // The JsonDestination instantiation also ends here, but that alternative returned before
        // parsing, so visit never calls it with one.
        return Error();
      },
      out);
}

}  // namespace

// Compression is checked before the format, so compressed data is refused even when its format is
// known.
Error DefaultTranscoder::Decode(std::string_view bytes, std::uint32_t flags,
                                const DecodeTarget& out) {
  const Decoded d = DecodeFlags(flags);
  if (d.compression != Compression::kNone) return NewClientError("Unexpected value compression");
  switch (d.format) {
    case Format::kBinary:
      // assign replaces whatever the vector held before.
      if (auto* b = std::get_if<Bytes*>(&out)) {
        (*b)->assign(bytes.begin(), bytes.end());
        return Error();
      }
      // The any-value switches to its Bytes alternative.
      if (auto* a = std::get_if<AnyValue*>(&out)) {
        **a = Bytes(bytes.begin(), bytes.end());
        return Error();
      }
      // Text, JSON value and typed JSON destinations cannot take binary documents.
      return NewClientError("You must encode binary in a byte array or interface");
    case Format::kString:
      if (auto* s = std::get_if<std::string*>(&out)) {
        (*s)->assign(bytes);
        return Error();
      }
      if (auto* a = std::get_if<AnyValue*>(&out)) {
        **a = std::string(bytes);
        return Error();
      }
      // Bytes, JSON value and typed JSON destinations cannot take string documents.
      return NewClientError("You must encode a string in a string or interface");
    case Format::kJson:
      return DecodeJson(bytes, out);
    // Falls through to the shared "Unexpected flags value" error after the switch.
    case Format::kUnknown:
      break;
  }
  return NewClientError("Unexpected flags value");
}

// Owned and pointed-to bytes and strings are copied out unchanged, tagged with the binary or
// string flags.
backup::utils::Result<Encoded> DefaultTranscoder::Encode(const EncodeSource& value) {
  return std::visit(
      [this](auto&& v) -> backup::utils::Result<Encoded> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Bytes>) {
          return Encoded{std::string(v.begin(), v.end()), kBinaryFlags};
        } else if constexpr (std::is_same_v<T, const Bytes*>) {
          return Encoded{std::string(v->begin(), v->end()), kBinaryFlags};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Encoded{v, kStringFlags};
        } else if constexpr (std::is_same_v<T, const std::string*>) {
          return Encoded{*v, kStringFlags};
        } else if constexpr (std::is_same_v<T, const AnyValue*>) {
          // The held alternative is wrapped back into an EncodeSource and encoded by the same
          // visitor. Text gets string flags, Bytes binary flags, Value JSON flags, and an empty
          // any-value reaches the null case. Each held type is itself an EncodeSource alternative,
          // so the recursion is one level deep.
          return std::visit(
              [this](auto&& held) -> backup::utils::Result<Encoded> {
                return Encode(EncodeSource(held));
              },
              *v);
        } else if constexpr (std::is_same_v<T, nvjson::Value>) {
          // Serialisation can fail; a NaN number, for example, yields an error here.
          auto text = nvjson::Encode(v);
          if (!text.ok()) return text.error();
          return Encoded{std::move(*text), kJsonFlags};
        } else if constexpr (std::is_same_v<T, JsonSource>) {
          // The source appends into an empty string. If it reports an error, the partial output is
          // discarded.
          Encoded e{std::string(), kJsonFlags};
          if (Error err = v.encode(&e.bytes)) return err;
          return e;
        } else {
          // Only std::monostate gets here, since every other alternative is handled above; it
          // becomes the JSON text null.
          return Encoded{"null", kJsonFlags};
        }
      },
      value);
}

}  // namespace nvkit
