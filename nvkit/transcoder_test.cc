/*
 * Tests DefaultTranscoder through tables: flag values decoded into a JSON value, every destination
 * kind for binary, string and JSON documents, and the bytes and flags Encode gives for each source
 * kind.
 */
#include "nvkit/transcoder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nvkit {
namespace {

// Every case decodes the same object text. An empty expected message means success, after which
// member "a" must be 1.
TEST(TranscoderTest, DecodeFlagsTable) {
  struct Case {
    std::uint32_t flags;
    std::string error;  // empty: decodes as JSON
  };
  // The table covers: 0x02000006, whose low bits are ignored; 0x00000001, a nonzero legacy value
  // reported as compression; and 0x22000000 and 0x82000000, a JSON format with compression bits
  // set.
  const Case cases[] = {
      {0, ""},
      {0x02000000, ""},
      {0x02000006, ""},
      {0x01000000, "Unexpected flags value"},
      {0x05000000, "Unexpected flags value"},
      {0x00000001, "Unexpected value compression"},
      {0x22000000, "Unexpected value compression"},
      {0x82000000, "Unexpected value compression"},
  };
  DefaultTranscoder t;
  for (const Case& c : cases) {
    nvjson::Value v;
    Error err = t.Decode("{\"a\":1}", c.flags, &v);
    // The flags are printed in hex so that a failing row can be identified.
    EXPECT_EQ(err.Message(), c.error) << std::hex << c.flags;
    if (c.error.empty()) {
      EXPECT_EQ(v.Find("a")->as_double(), 1);
    }
  }
}

TEST(TranscoderTest, DecodeDestinations) {
  DefaultTranscoder t;
  Bytes bytes;
  // A successful Decode returns an Error that tests false, which the EXPECT_FALSE checks rely on.
  EXPECT_FALSE(t.Decode("ab", kBinaryFlags, &bytes));
  EXPECT_EQ(bytes, (Bytes{'a', 'b'}));
  std::string text;
  // A binary document cannot go into a string.
  EXPECT_EQ(t.Decode("ab", kBinaryFlags, &text).Message(),
            "You must encode binary in a byte array or interface");
  EXPECT_FALSE(t.Decode("hello", kStringFlags, &text));
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(t.Decode("hello", kStringFlags, &bytes).Message(),
            "You must encode a string in a string or interface");
  AnyValue any;
  EXPECT_FALSE(t.Decode("xy", kStringFlags, &any));
  EXPECT_EQ(std::get<std::string>(any), "xy");
  // The same any-value switches from the string alternative to Bytes.
  EXPECT_FALSE(t.Decode("xy", kBinaryFlags, &any));
  EXPECT_EQ(std::get<Bytes>(any), (Bytes{'x', 'y'}));
  EXPECT_FALSE(t.Decode("[1,2]", kJsonFlags, &any));
  EXPECT_TRUE(std::get<nvjson::Value>(any).is_array());
  EXPECT_FALSE(t.Decode("\"s\"", kJsonFlags, &text));
  EXPECT_EQ(text, "s");
  // "{" fails while parsing, whereas "1" parses but is a number, which a string destination
  // refuses.
  EXPECT_TRUE(t.Decode("{", kJsonFlags, &any));
  EXPECT_TRUE(t.Decode("1", kJsonFlags, &text));
  std::string seen;
  JsonDestination typed{[&](std::string_view json) {
    seen = std::string(json);
    return Error();
  }};
  // Flags 0 is legacy JSON, and the typed destination receives the exact text unparsed.
  EXPECT_FALSE(t.Decode("{\"k\":true}", 0, typed));
  EXPECT_EQ(seen, "{\"k\":true}");
}

TEST(TranscoderTest, Encode) {
  DefaultTranscoder t;
  struct Case {
    EncodeSource value;
    std::string bytes;
    std::uint32_t flags;
  };
  const Bytes raw{'r', 'a', 'w'};
  const std::string text = "txt";
  const AnyValue any_text = std::string("held");
  const AnyValue any_none;
  nvjson::Object obj;
  obj.Set("b", nvjson::Value(2));
  obj.Set("a", nvjson::Value("<"));
  const Case cases[] = {
      {std::string("hello"), "hello", 0x04000000},
      {&text, "txt", 0x04000000},
      {raw, "raw", 0x03000000},
      {&raw, "raw", 0x03000000},
      {&any_text, "held", 0x04000000},
      {&any_none, "null", 0x02000000},
      {std::monostate{}, "null", 0x02000000},
      {nvjson::Value(std::move(obj)), "{\"a\":\"\\u003c\",\"b\":2}", 0x02000000},
  };
  for (const Case& c : cases) {
    auto got = t.Encode(c.value);
    ASSERT_TRUE(got.ok()) << c.bytes;
    EXPECT_EQ(got->bytes, c.bytes);
    EXPECT_EQ(got->flags, c.flags) << c.bytes;
  }
  // NaN has no JSON form, so Encode must fail.
  EXPECT_FALSE(t.Encode(nvjson::Value(std::nan(""))).ok());
}

}  // namespace
}  // namespace nvkit
