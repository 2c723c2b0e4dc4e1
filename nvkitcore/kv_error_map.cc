/*
 * Decodes the server's JSON error map, computes retry delays from it, and keeps the installed map
 * in a shared holder. ParseKvErrorMap parses the text and reads version and revision through
 * ReadInt. It then turns each hex-named member of "errors" into an entry through ReadEntry, which
 * reads its fields with ReadString and ReadInt; the first type or syntax error fails the whole
 * parse. CalculateRetryDelay clamps every result through SaturatingMs. InstallIfNotOlder loops
 * over Get and Update, so a map never replaces one with a higher revision.
 */
#include "nvkitcore/kv_error_map.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "nvjson/parser.h"
#include "nvkitcore/logging.h"

namespace nvkitcore {

using backup::utils::Error;
using backup::utils::NewError;
using backup::utils::Result;

namespace {

using Ms = std::chrono::milliseconds;
using Ns = std::chrono::nanoseconds;

// The largest millisecond count that still fits in nanoseconds once multiplied by a million;
// longer delays are clamped to it.
constexpr std::int64_t kMaxMs = std::numeric_limits<Ns::rep>::max() / 1000000;

// Milliseconds as a duration, saturating at what the clock can hold.
Ns SaturatingMs(long double ms) {
  // Zero and negative inputs, such as a negative Interval or After, become no delay.
  if (ms <= 0) return Ns(0);
  // The comparison is made in long double so values past the int64 range are caught before the
  // cast, which would be undefined for them.
  if (ms >= static_cast<long double>(kMaxMs)) return std::chrono::duration_cast<Ns>(Ms(kMaxMs));
  return std::chrono::duration_cast<Ns>(Ms(static_cast<std::int64_t>(ms)));
}

Error TypeError(std::string_view field, const nvjson::Value& v, const char* want) {
  return NewError(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                              nvjson::Value::KindName(v.kind()), field, want));
}

// A missing or null member leaves `out` untouched, so the caller's default of 0 stands.
Error ReadInt(const nvjson::Value* v, std::string_view field, std::int64_t& out) {
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_number()) return TypeError(field, *v, "int");
  const std::string& text = v->as_number().text;
  // The exact decimal text is tried first, so integers beyond a double's precision keep every
  // digit.
  if (!text.empty()) {
    std::int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && ptr == text.data() + text.size()) {
      out = parsed;
      return Error();
    }
  }
  // Text that is not a plain decimal integer is read as a double and accepted only when it is
  // whole and inside int64's range: "1e3" gives 1000, "2.5" fails.
  const double d = v->as_double();
  if (d != static_cast<double>(static_cast<std::int64_t>(d)) || d >= 9.2233720368547758e18 ||
      d < -9.2233720368547758e18) {
    return NewError(fmt::format(
        "json: cannot unmarshal number {} into Go struct field {} of type int", text, field));
  }
  out = static_cast<std::int64_t>(d);
  return Error();
}

Error ReadString(const nvjson::Value* v, std::string_view field, std::string& out) {
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_string()) return TypeError(field, *v, "string");
  out = v->as_string();
  return Error();
}

// Absent or null members keep the defaults of the freshly built `out`; unknown members are skipped
// because only named ones are looked up.
Error ReadEntry(const nvjson::Value& v, KvErrorMapError& out) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError("kvErrorMap.errors", v, "kvErrorMapError");
  if (Error e = ReadString(v.Find("name"), "kvErrorMapError.name", out.Name)) return e;
  if (Error e = ReadString(v.Find("desc"), "kvErrorMapError.desc", out.Description)) return e;
  if (const nvjson::Value* attrs = v.Find("attrs"); attrs && !attrs->is_null()) {
    if (!attrs->is_array()) return TypeError("kvErrorMapError.attrs", *attrs, "[]string");
    for (const nvjson::Value& a : attrs->as_array()) {
      if (!a.is_string()) return TypeError("kvErrorMapError.attrs", a, "string");
      out.Attributes.push_back(a.as_string());
    }
  }
  if (const nvjson::Value* retry = v.Find("retry"); retry && !retry->is_null()) {
    if (!retry->is_object()) return TypeError("kvErrorMapError.retry", *retry, "kvErrorMapRetry");
    KvErrorMapRetry& r = out.Retry;
    if (Error e = ReadString(retry->Find("strategy"), "retry.strategy", r.Strategy)) return e;
    if (Error e = ReadInt(retry->Find("interval"), "retry.interval", r.Interval)) return e;
    if (Error e = ReadInt(retry->Find("after"), "retry.after", r.After)) return e;
    if (Error e = ReadInt(retry->Find("ceil"), "retry.ceil", r.Ceil)) return e;
    if (Error e = ReadInt(retry->Find("max-duration"), "retry.max-duration", r.MaxDuration)) {
      return e;
    }
  }
  return Error();
}

}  // namespace

Ns KvErrorMapRetry::CalculateRetryDelay(std::uint32_t retry_count) const {
  const long double ceil = static_cast<long double>(Ceil);
  long double delay = 0;
  // The first retry always waits After, whatever the strategy; later ones use Interval.
  if (retry_count == 0) {
    delay = static_cast<long double>(After);
  } else if (Strategy == "constant") {
    delay = static_cast<long double>(Interval);
  } else if (Strategy == "linear") {
    delay = static_cast<long double>(Interval) * retry_count;
  } else if (Strategy == "exponential") {
    // The delay is Interval raised to the retry count: interval 2 with ceil 100 gives 2, 4, 8 …
    // 64, then 100 from retry 7, where 128 passes the ceiling.
    delay = static_cast<long double>(Interval);
    for (std::uint32_t i = 1; i < retry_count; ++i) {
      delay *= static_cast<long double>(Interval);
      if (ceil > 0 && delay > ceil) return SaturatingMs(ceil);
      // Beyond the clock's range nothing changes any more; stop multiplying.
      if (delay >= static_cast<long double>(kMaxMs) || delay <= 0) break;
    }
  }
  // Ceil bounds every strategy and After too: linear with interval 10 and ceil 25 gives 25 at
  // retry 3 instead of 30. An unknown strategy leaves the delay at 0.
  if (ceil > 0 && delay > ceil) return SaturatingMs(ceil);
  return SaturatingMs(delay);
}

bool KvErrorMapError::HasAttribute(std::string_view attribute) const {
  for (const std::string& a : Attributes) {
    if (a == attribute) return true;
  }
  return false;
}

Result<KvErrorMap> ParseKvErrorMap(std::string_view json) {
  nvjson::Value doc;
  if (Error err = nvjson::Parse(json, &doc)) return err;
  if (!doc.is_object()) return TypeError("kvErrorMap", doc, "kvErrorMap");
  KvErrorMap map;
  if (Error e = ReadInt(doc.Find("version"), "kvErrorMap.version", map.Version)) return e;
  if (Error e = ReadInt(doc.Find("revision"), "kvErrorMap.revision", map.Revision)) return e;
  const nvjson::Value* errors = doc.Find("errors");
  // An absent or null "errors" yields a map holding only version and revision.
  if (errors == nullptr || errors->is_null()) return map;
  if (!errors->is_object()) return TypeError("kvErrorMap.errors", *errors, "map");
  for (const nvjson::Member& m : errors->as_object()) {
    std::uint64_t code = 0;
    const std::string& name = m.name;
    // Base 16 into 64 bits with no sign or prefix: "0x86" stops at 'x' and "zz" or an empty name
    // parse nothing, all reported as invalid syntax; more than sixteen digits is out of range.
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), code, 16);
    if (name.empty() || ec != std::errc() || ptr != name.data() + name.size()) {
      const char* why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return NewError(fmt::format("strconv.ParseInt: parsing \"{}\": {}", name, why));
    }
    KvErrorMapError entry;
    if (Error e = ReadEntry(m.value, entry)) return e;
    // Only the low 16 bits form the key, so "10086" lands under 0x0086; names that collide after
    // masking leave the later one.
    map.Errors[static_cast<std::uint16_t>(code & 0xffff)] = std::move(entry);
  }
  return map;
}

bool KvErrorMapPtr::Update(const std::shared_ptr<const KvErrorMap>& old,
                           std::shared_ptr<const KvErrorMap> next) {
  if (!next) {
    LogErrorf("Attempted to update to nil kvErrorMap");
    return false;
  }
  std::shared_ptr<const KvErrorMap> expected = old;
  return ptr_.compare_exchange_strong(expected, std::move(next));
}

void KvErrorMapPtr::InstallIfNotOlder(std::shared_ptr<const KvErrorMap> next) {
  if (!next) return;
  for (;;) {
    std::shared_ptr<const KvErrorMap> current = Get();
    // A map with an equal revision replaces the installed one, and an empty holder always takes
    // `next`.
    if (current && current->Revision > next->Revision) return;
    // A failed swap means another thread installed a map in between; the loop re-reads it and
    // compares revisions again.
    if (Update(current, next)) return;
  }
}

}  // namespace nvkitcore
