// The scanner looks at strings a block of bytes at a time and the compactor copies the
// text between whitespace runs in blocks; these cases put every kind of byte that ends a
// plain run at every position of the first blocks, with the end of the input at every
// distance, and check each path against a byte-by-byte reading.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nvjson/parser.h"
#include "nvjson/scanner.h"
#include "nvjson/stream_decoder.h"
#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

constexpr size_t kLongest = 48;  // three blocks and more
const size_t kTails[] = {0, 1, 7, 15, 16, 17, 33};

// Plain string content whose bytes differ, so a misplaced cut shows.
std::string Plain(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// What a string with one odd byte (or pair) at `at` of `len` plain bytes must give.
struct Special {
  const char* name;
  std::string bytes;    // put at position `at` of the content
  std::string decoded;  // what the parser must make of them
  bool valid;           // whether the string stays valid
};

const Special kSpecials[] = {
    {"invalid byte", "\xff", "\xef\xbf\xbd", true},
    {"two-byte letter", "\xc3\xa9", "\xc3\xa9", true},
    {"lone continuation", "\x80", "\xef\xbf\xbd", true},
    {"escape", "\\n", "\n", true},
    {"escaped quote", "\\\"", "\"", true},
    {"unicode escape", "\\u00e9", "\xc3\xa9", true},
    {"DEL is plain", "\x7f", "\x7f", true},
    {"space is plain", " ", " ", true},
    {"control byte", "\x01", "", false},
    {"newline", "\n", "", false},
    {"control 0x1f", "\x1f", "", false},
};

TEST(BlockScanTest, EveryOddByteAtEveryPosition) {
  for (const Special& sp : kSpecials) {
    for (size_t len = 1; len <= kLongest; ++len) {
      for (size_t at = 0; at < len; ++at) {
        for (size_t tail : kTails) {
          const std::string plain = Plain(len);
          const std::string content = plain.substr(0, at) + sp.bytes + plain.substr(at);
          const std::string text = "\"" + content + "\"" + std::string(tail, ' ');
          SCOPED_TRACE(std::string(sp.name) + " len " + std::to_string(len) + " at " +
                       std::to_string(at) + " tail " + std::to_string(tail));
          Error e = Validate(text);
          if (!sp.valid) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e.Message(), "invalid character " +
                                       QuoteChar(static_cast<unsigned char>(sp.bytes[0])) +
                                       " in string literal");
            ASSERT_NE(e.As<SyntaxError>(), nullptr);
            EXPECT_EQ(e.As<SyntaxError>()->offset(), at + 2);
            continue;
          }
          ASSERT_FALSE(e) << e.Message();
          Result<Value> v = Parse(text);
          ASSERT_TRUE(v.ok()) << v.error().Message();
          EXPECT_EQ(v->as_string(), plain.substr(0, at) + sp.decoded + plain.substr(at));
          std::string out = "x";
          ASSERT_FALSE(Compact(text, &out));
          EXPECT_EQ(out, "x\"" + content + "\"");
        }
      }
    }
  }
}

TEST(BlockScanTest, StringEndsAtEveryPosition) {
  for (size_t len = 0; len <= kLongest; ++len) {
    for (size_t tail : kTails) {
      const std::string content = Plain(len);
      SCOPED_TRACE("len " + std::to_string(len) + " tail " + std::to_string(tail));
      // Closed: the value ends at the quote whatever follows within the block.
      const std::string closed = "[\"" + content + "\"" + std::string(tail, ' ') + "]";
      Result<Value> v = Parse(closed);
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(v->as_array()[0].as_string(), content);
      // A quote inside ends the string early: what follows is out of place.
      if (len > 0) {
        std::string cut = "\"" + content + "\"";
        cut[len / 2 + 1] = '"';
        Error e = Validate(cut + std::string(tail, ' '));
        ASSERT_TRUE(e);
        EXPECT_EQ(e.As<SyntaxError>()->offset(), len / 2 + 3);
      }
      // Unclosed: the input ends inside the string.
      const std::string open = "\"" + content + std::string(tail, ' ');
      EXPECT_EQ(Validate(open).Message(), "unexpected end of JSON input");
    }
  }
}

TEST(BlockScanTest, TwoOddBytesInOneBlock) {
  // The look at a block stops at its first odd byte and the next look starts after it: an
  // invalid byte on either side of an escape is still decoded to U+FFFD.
  for (size_t len : {size_t{6}, size_t{15}, size_t{16}, size_t{31}, size_t{40}}) {
    for (size_t esc = 0; esc < len; ++esc) {
      for (size_t bad = 0; bad < len; ++bad) {
        if (bad == esc) continue;
        std::string content, decoded;
        for (size_t i = 0; i < len; ++i) {
          if (i == esc) {
            content += "\\t";
            decoded += "\t";
          } else if (i == bad) {
            content += "\xfe";
            decoded += "\xef\xbf\xbd";
          } else {
            content.push_back('k');
            decoded.push_back('k');
          }
        }
        Result<Value> v = Parse("\"" + content + "\"");
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->as_string(), decoded) << "len " << len << " esc " << esc << " bad " << bad;
      }
    }
  }
}

TEST(BlockScanTest, StringsCrossingEveryChunkBoundary) {
  std::string list = "[";
  std::vector<std::string> elements;
  for (size_t len = 0; len <= 40; len += 3) {
    std::string content = Plain(len);
    if (len > 4) content.replace(len / 2, 2, "\\\"");
    if (len > 8) content[len - 3] = '\xe9';
    elements.push_back("\"" + content + "\"");
    if (list.size() > 1) list += ",";
    list += elements.back();
  }
  list += "]";
  for (size_t chunk = 1; chunk <= 40; ++chunk) {
    StringSource source(list);
    StreamDecoder decoder(&source, chunk);
    ASSERT_TRUE(decoder.NextToken().ok());
    std::vector<std::string> got;
    while (decoder.More()) {
      Result<std::string_view> raw = decoder.NextValue();
      ASSERT_TRUE(raw.ok()) << "chunk " << chunk << ": " << raw.error().Message();
      got.emplace_back(*raw);
    }
    EXPECT_EQ(got, elements) << "chunk " << chunk;
  }
}

// The compactor's rule, one byte at a time.
std::string ReferenceCompact(const std::string& text) {
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
      if (c == '"') in_string = true;
    }
  }
  return out;
}

TEST(BlockScanTest, CompactCopiesRunsOfEveryLengthBetweenGaps) {
  // Runs of 0 to 40 bytes between whitespace gaps of 1 to 3 bytes, ending at every
  // distance from the end of the input.
  const char kSpaces[] = {' ', '\t', '\n', '\r'};
  for (size_t run = 0; run <= 40; ++run) {
    for (size_t gap = 1; gap <= 3; ++gap) {
      for (size_t tail : kTails) {
        std::string ws;
        for (size_t i = 0; i < gap; ++i) ws.push_back(kSpaces[(run + i) % 4]);
        const std::string item = "\"" + Plain(run) + "\"";
        const std::string text = ws + "[" + ws + item + ws + "," + item + "," + ws + "12345" + ws +
                                 "]" + ws + std::string(tail, ' ');
        std::string out = "prefix";
        ASSERT_FALSE(Compact(text, &out)) << text;
        EXPECT_EQ(out, "prefix" + ReferenceCompact(text)) << text;
      }
    }
  }
}

TEST(BlockScanTest, CompactAgreesWithTheReferenceOnGeneratedText) {
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* kTokens[] = {"{",
                           "}",
                           "[",
                           "]",
                           ",",
                           ":",
                           "\"k\"",
                           "1",
                           "-2.5e3",
                           "true",
                           "null",
                           "\"a b\\\" c\"",
                           "\"\xc3\xa9\xff\"",
                           "\"long string of many words\""};
  const char* kWs[] = {"", "", " ", "\n", "\t\t", "\r\n    ", "                 "};
  for (int i = 0; i < 3000; ++i) {
    // Whitespace-laden token soup: valid or not, the compactor either returns exactly the
    // reference or refuses and leaves the output alone.
    std::string text;
    const size_t n = pick(30);
    for (size_t t = 0; t < n; ++t) {
      text += kWs[pick(7)];
      text += kTokens[pick(14)];
    }
    text += kWs[pick(7)];
    std::string out = "keep";
    if (Compact(text, &out)) {
      EXPECT_FALSE(Valid(text)) << text;
      EXPECT_EQ(out, "keep") << text;
    } else {
      EXPECT_TRUE(Valid(text)) << text;
      EXPECT_EQ(out, "keep" + ReferenceCompact(text)) << text;
    }
  }
}

TEST(BlockScanTest, RefusedTextLeavesTheOutputAloneAfterGaps) {
  for (const char* text : {"[1, 2,  x]", "{ \"a\" : 1 ,  \"b\" 2 }", "[ 1 ,\n 2 ] 3",
                           "  [ \"abc\" ,  \"d\x01\" ]", "[ 1,  2,   3, ", "  {}  ,"}) {
    std::string out = "untouched";
    EXPECT_TRUE(Compact(text, &out)) << text;
    EXPECT_EQ(out, "untouched") << text;
  }
}

}  // namespace
}  // namespace nvjson
