// Any bytes through the validator, the depth-bounded validator, the compactor, the
// parser, the encoder and the record decoder: nothing may crash, and the paths must agree
// with each other.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nvjson/encoder.h"
#include "nvjson/nesting.h"
#include "nvjson/parser.h"
#include "nvjson/record.h"
#include "nvjson/scalar_fields.h"
#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"
#include "nvjson/utf8.h"

namespace {

struct Sample {
  std::string name;
  int64_t count = 0;
  uint16_t port = 0;
  double ratio = 0;
  bool flag = false;
  nvjson::RawValue raw;
  std::vector<Sample> children;
  std::map<std::string, int32_t> counters;
  std::optional<std::string> note;
  nvjson::Value any;
};

const nvjson::Fields<Sample>& JsonFields(const Sample*) {
  static const nvjson::Fields<Sample> f{
      nvjson::Field("name", &Sample::name),
      nvjson::Field("count", &Sample::count),
      nvjson::Field("port", &Sample::port),
      nvjson::Field("ratio", &Sample::ratio),
      nvjson::Field("flag", &Sample::flag),
      nvjson::Field("raw", &Sample::raw),
      nvjson::Field("children", &Sample::children),
      nvjson::Field("counters", &Sample::counters),
      nvjson::Field("note", &Sample::note),
      nvjson::Field("any", &Sample::any),
      nvjson::Field("quoted", &Sample::count, nvjson::kQuoted),
  };
  return f;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = nvjson::Valid(text);
  nvjson::Error validate = nvjson::Validate(text);
  Check(valid == !validate);

  // Within its bound the depth-bounded validator says what the validator says; past it,
  // only that the bound was passed.
  for (size_t max_depth : {size_t{0}, size_t{1}, size_t{3}, SIZE_MAX}) {
    nvjson::Error ne = nvjson::ValidateNesting(text, max_depth);
    if (ne.As<nvjson::NestingError>() != nullptr) {
      Check(max_depth < size);
      continue;
    }
    Check(bool(ne) == bool(validate));
    Check(!ne || ne.Message() == validate.Message());
  }

  std::string compact;
  nvjson::Error ce = nvjson::Compact(text, &compact);
  Check(valid == !ce);
  if (valid) {
    // Compacting is idempotent and keeps the text valid.
    std::string again;
    Check(!nvjson::Compact(compact, &again));
    Check(again == compact);
    std::string escaped;
    Check(!nvjson::Compact(text, &escaped, true));
    Check(nvjson::Valid(escaped));
  } else {
    Check(compact.empty());
  }

  nvjson::Value value;
  nvjson::Error pe = nvjson::Parse(text, &value);
  // The parser refuses exactly the invalid texts, plus numbers beyond the double range.
  Check(!pe || !valid || pe.As<nvjson::TypeError>() != nullptr);
  if (valid && !pe) {
    nvjson::Result<std::string> encoded = nvjson::Encode(value);
    Check(encoded.ok());
    Check(nvjson::Valid(*encoded));
    nvjson::Value back;
    Check(!nvjson::Parse(*encoded, &back));
    nvjson::Result<std::string> again = nvjson::Encode(back);
    Check(again.ok() && *again == *encoded);
  }

  // Decoding fields as scalars refuses exactly what the full decode refuses, with the
  // same words, whichever fields are asked for (none, as the list export asks, included).
  // Both ways round, a field one decode holds the other holds alike: a container comes
  // out empty, of its kind; a string is the full decode's text exactly when it is valid
  // UTF-8, and otherwise the full decode replaced what was not text. Besides two fixed
  // names, every member name of the text is asked for, escaped ones included.
  nvjson::Object full;
  nvjson::Error fe = nvjson::ParseObject(text, &full);
  std::vector<std::string> fields = {"name", "a"};
  if (!fe) {
    for (const nvjson::Member& m : full) fields.push_back(m.name);
  }
  for (const std::vector<std::string>& asked : {std::vector<std::string>(), fields}) {
    nvjson::Object scalars;
    nvjson::Error ke = nvjson::ParseObjectScalarFields(text, asked, &scalars);
    Check(bool(fe) == bool(ke));
    if (fe) {
      Check(fe.Message() == ke.Message());
      Check(scalars.empty());
      continue;
    }
    for (const nvjson::Member& m : scalars) {
      bool was_asked = false;
      for (const std::string& f : asked) was_asked = was_asked || f == m.name;
      Check(was_asked && full.Find(m.name) != nullptr);
    }
    for (const std::string& f : asked) {
      const nvjson::Value* a = full.Find(f);
      const nvjson::Value* b = scalars.Find(f);
      Check((a == nullptr) == (b == nullptr));
      if (a == nullptr) continue;
      if (a->is_array()) {
        Check(*b == nvjson::Value(nvjson::Array()));
      } else if (a->is_object()) {
        Check(*b == nvjson::Value(nvjson::Object()));
      } else if (a->is_string()) {
        Check(b->is_string());
        const bool text_only = nvjson::IsValidUtf8(b->as_string());
        Check(text_only == (a->as_string() == b->as_string()));
        if (!text_only) Check(a->as_string().find("\xEF\xBF\xBD") != std::string::npos);
      } else {
        Check(*a == *b);
      }
    }
  }

  Sample sample;
  nvjson::Error re = nvjson::DecodeRecord(text, &sample);
  if (!valid) Check(re.As<nvjson::SyntaxError>() != nullptr);
  std::string out;
  (void)nvjson::EncodeRecord(sample, &out);
  return 0;
}
