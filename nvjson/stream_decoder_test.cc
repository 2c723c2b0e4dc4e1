/*
 * Tests StreamDecoder over in-memory and file sources, repeating most cases across many chunk and
 * read sizes so results cannot depend on where the input is cut. It covers the list-reading
 * pattern (opening token, elements while More, closing token), agreement of unchecked and checked
 * reads, long values at every block offset, size limits, end-of-input errors, AtEnd, token
 * sequences, member values, top-level sequences and a large file.
 */
#include "nvjson/stream_decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nvjson/scanner.h"
#include "nvjson/syntax_error.h"

namespace nvjson {
namespace {

// What the list reader does with a file: the opening token, then elements while More
// says so, then the closing token.
struct ListOutcome {
  bool opened = false;
  std::vector<std::string> elements;
  bool closed = false;
  // Empty when every step succeeded.
  std::string error;  // the first failure's text
};

ListOutcome ReadList(std::string_view input, size_t chunk, size_t max_read) {
  // Only chunk and max_read change between runs of one case, and the expected outcome is the same
  // for all of them.
  StringSource source(input, max_read);
  StreamDecoder decoder(&source, chunk);
  ListOutcome out;
  Result<StreamDecoder::Token> open = decoder.NextToken();
  if (!open.ok()) {
    out.error = open.error().Message();
    return out;
  }
  out.opened = true;
  // Each element is read whole as raw bytes; More stops at the closing bracket, at the end of
  // input or at an error.
  while (decoder.More()) {
    Result<std::string_view> raw = decoder.NextValue();
    if (!raw.ok()) {
      out.error = raw.error().Message();
      return out;
    }
    out.elements.emplace_back(*raw);
  }
  Result<StreamDecoder::Token> close = decoder.NextToken();
  if (!close.ok()) {
    out.error = close.error().Message();
    return out;
  }
  out.closed = true;
  return out;
}

struct ListCase {
  std::string name;
  std::string input;
  bool opened;
  std::vector<std::string> elements;
  bool closed;
  std::string error;
};

TEST(StreamDecoderTest, ListReaderRules) {
  // The decoder's end-of-input message is "EOF" and its cut-value message "unexpected EOF". A
  // scalar at the top is taken as the opening token, so with "5" reading continues with the
  // following top-level values. Elements are raw bytes, so a too-big number inside a list is not
  // refused, and nothing after the closing bracket is read.
  const ListCase cases[] = {
      {"empty list", " [ ] ", true, {}, true, ""},
      {"two empty objects", "[{},{}]", true, {"{}", "{}"}, true, ""},
      {"exact element bytes",
       "[ {\"a\" : [1, 2] } ,\n\t\"s\\\"]\" , 1.5e3 ,null,[]]\n",
       true,
       {"{\"a\" : [1, 2] }", "\"s\\\"]\"", "1.5e3", "null", "[]"},
       true,
       ""},
      {"empty object", "{}", true, {}, true, ""},
      {"object at the top", "{\"a\":1}", true, {}, false, "not at beginning of value"},
      {"empty file", "", false, {}, false, "EOF"},
      {"only whitespace", " \n ", false, {}, false, "EOF"},
      {"missing closing token", "[1,2", true, {"1", "2"}, false, "EOF"},
      {"missing closing token after comma", "[1,", true, {"1"}, false, "EOF"},
      {"truncated element", "[1,{\"a\":", true, {"1"}, false, "unexpected EOF"},
      {"syntax error after three",
       "[1,2,3,{x}]",
       true,
       {"1", "2", "3"},
       false,
       "invalid character 'x' looking for beginning of object key string"},
      {"missing comma", "[1 2]", true, {"1"}, false, "expected comma after array element"},
      {"trailing comma",
       "[1,]",
       true,
       {"1"},
       false,
       "invalid character ']' looking for beginning of value"},
      {"leading comma",
       "[,1]",
       true,
       {},
       false,
       "invalid character ',' looking for beginning of value"},
      {"mismatched close",
       "[}",
       true,
       {},
       false,
       "invalid character '}' looking for beginning of value"},
      {"mismatched close of object", "{]", true, {}, false, "invalid character ']'"},
      {"scalar at the top", "5", true, {}, false, "EOF"},
      {"scalars at the top", "5 \"x\" [1]", true, {"\"x\"", "[1]"}, false, "EOF"},
      {"bad opening token",
       "x[]",
       false,
       {},
       false,
       "invalid character 'x' looking for beginning of value"},
      {"closing first",
       "]",
       false,
       {},
       false,
       "invalid character ']' looking for beginning of value"},
      {"opening number too big",
       "1e400",
       false,
       {},
       false,
       "json: cannot unmarshal number 1e400 into value of type float64"},
      {"element number too big is raw", "[1e400]", true, {"1e400"}, true, ""},
      {"garbage after the list is not read", "[1]]]", true, {"1"}, true, ""},
      {"nested lists", "[[1,[2]],[],[[[]]]]", true, {"[1,[2]]", "[]", "[[[]]]"}, true, ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{65536}}) {
      for (size_t max_read : {size_t{1}, size_t{5}, static_cast<size_t>(-1)}) {
        SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk) + " read " +
                     std::to_string(max_read));
        ListOutcome got = ReadList(c.input, chunk, max_read);
        EXPECT_EQ(got.opened, c.opened);
        EXPECT_EQ(got.elements, c.elements);
        EXPECT_EQ(got.closed, c.closed);
        EXPECT_EQ(got.error, c.error);
      }
    }
  }
}

// Elements read by structure alone are, wherever the input is JSON, the bytes the
// checking read gives, whatever the chunk and read sizes; where an element is not
// JSON, its bytes up to its structural end are handed out and fail the check.
TEST(StreamDecoderTest, UncheckedValuesMatchCheckedOnes) {
  struct Case {
    std::string input;
    // The unchecked read may hand out a non-JSON element up to its structural end; all_valid marks
    // inputs where both reads must agree fully.
    std::vector<std::string> want;  // the elements given without checking
    bool all_valid;
  };
  const std::vector<Case> cases = {
      {"[ {\"a\" : [1, {\"b\":\"]}\"}] } ,\n\t\"s\\\"]\" , 1.5e3 ,null,[[],{}],\"\\\\\"]",
       {"{\"a\" : [1, {\"b\":\"]}\"}] }", "\"s\\\"]\"", "1.5e3", "null", "[[],{}]", "\"\\\\\""},
       true},
      {"[{\"k\":\"\\\\\\\"}\"},{}]", {"{\"k\":\"\\\\\\\"}\"}", "{}"}, true},
      {"[{\"a\":1]}, {\"b\":2}]", {"{\"a\":1]"}, false},
      {"[{x}, {}]", {"{x}", "{}"}, false},
      {"[\"a\\q\", 1]", {"\"a\\q\"", "1"}, false},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {1, 2, 3, 7, 64}) {
      for (size_t max_read : {1, 5, 1000}) {
        StringSource checked_source(c.input, max_read);
        StringSource unchecked_source(c.input, max_read);
        StreamDecoder checked(&checked_source, chunk);
        StreamDecoder unchecked(&unchecked_source, chunk);
        ASSERT_TRUE(checked.NextToken().ok());
        ASSERT_TRUE(unchecked.NextToken().ok());
        std::vector<std::string> got;
        std::vector<std::string> valid;
        while (unchecked.More()) {
          Result<std::string_view> raw = unchecked.NextValueUnchecked();
          if (!raw.ok()) break;
          got.emplace_back(*raw);
        }
        while (checked.More()) {
          Result<std::string_view> raw = checked.NextValue();
          if (!raw.ok()) break;
          valid.emplace_back(*raw);
        }
        ASSERT_EQ(got, c.want) << c.input << " chunk " << chunk << " read " << max_read;
        // The checked read stops at the first element that is not JSON; up to there
        // both agree, and that element fails the check.
        ASSERT_LE(valid.size(), got.size()) << c.input;
        for (size_t i = 0; i < valid.size(); ++i) EXPECT_EQ(valid[i], got[i]) << c.input;
        if (c.all_valid) {
          EXPECT_EQ(valid, got) << c.input;
        } else {
          ASSERT_LT(valid.size(), got.size()) << c.input;
          EXPECT_FALSE(Valid(got[valid.size()])) << c.input;
        }
      }
    }
  }
}

// Long elements, whose structure is found 64 bytes at a time: brackets and
// quotes inside strings, escaped quotes and runs of backslashes land at every
// offset of a block and of a read, and every element still comes out whole.
TEST(StreamDecoderTest, UncheckedLongValuesAtEveryOffset) {
  std::string input = "[";
  std::vector<std::string> want;
  const std::vector<std::string> tricky = {"]}", "\\\"", "\\\\", "\\\\\\\"[", "{[", "x"};
  // Paddings from 0 to 139 move the tricky strings and brackets across every offset of a 64-byte
  // block. Every fifth element is also wrapped in an array followed by a string of '}' bytes.
  for (size_t pad = 0; pad < 140; ++pad) {
    std::string element = "{\"p\":\"" + std::string(pad, 'a') + "\",\"t\":\"" +
                          tricky[pad % tricky.size()] + "\",\"n\":[1,{\"m\":[]}," +
                          std::to_string(pad) + "]," + "\"s\":\"" +
                          tricky[(pad / 3) % tricky.size()] + std::string(pad % 70, 'b') + "\"}";
    if (pad % 5 == 0) element = "[" + element + ",\"" + std::string(pad, '}') + "\"]";
    // Each expected element must itself be JSON, so a checked read would give the same bytes.
    ASSERT_TRUE(Valid(element)) << element;
    input += (pad ? ",\n" : "") + element;
    want.push_back(element);
  }
  input += "]";
  for (size_t chunk : {7, 64, 100, 4096}) {
    for (size_t max_read : {13, 64, 1000, 100000}) {
      StringSource source(input, max_read);
      StreamDecoder decoder(&source, chunk);
      ASSERT_TRUE(decoder.NextToken().ok());
      std::vector<std::string> got;
      while (decoder.More()) {
        Result<std::string_view> raw = decoder.NextValueUnchecked();
        ASSERT_TRUE(raw.ok()) << raw.error().Message();
        got.emplace_back(*raw);
      }
      ASSERT_EQ(got, want) << "chunk " << chunk << " read " << max_read;
      EXPECT_TRUE(decoder.NextToken().ok());
    }
  }
}

// Unchecked values keep the size limit: a long one is passed over whole, and one
// that never ends fails with the end of the input.
TEST(StreamDecoderTest, UncheckedValuesKeepTheLimits) {
  // Three elements: a 42-byte string over the 16-byte limit, a 9-byte object whose string holds a
  // ']', and a 9-byte object cut off by the end of input.
  const std::string input = "[\"" + std::string(40, 'x') + "\",{\"a\":\"]\"},{\"b\":[1,2";
  StringSource source(input, 3);
  StreamDecoder decoder(&source, 4);
  decoder.LimitValueSize(16, 1000);
  ASSERT_TRUE(decoder.NextToken().ok());
  ASSERT_TRUE(decoder.More());
  Result<std::string_view> big = decoder.NextValueUnchecked();
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error() == ErrValueTooLarge());
  // 40 'x' bytes plus the two quotes.
  EXPECT_EQ(decoder.SkippedValueSize(), 42u);
  ASSERT_TRUE(decoder.More());
  Result<std::string_view> next = decoder.NextValueUnchecked();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "{\"a\":\"]\"}");
  ASSERT_TRUE(decoder.More());
  Result<std::string_view> cut = decoder.NextValueUnchecked();
  ASSERT_FALSE(cut.ok());
  // The cut object stays within the limit, so it is not skipped, and it fails when the input ends
  // inside it.
  EXPECT_TRUE(cut.error() == ErrUnexpectedEnd());
}

TEST(StreamDecoderTest, EndErrorsAreTheWellKnownOnes) {
  StringSource empty("");
  StreamDecoder d(&empty);
  EXPECT_TRUE(d.NextToken().error().Is(ErrEndOfInput()));
  StringSource cut("[{\"a\"");
  StreamDecoder d2(&cut, 2);
  ASSERT_TRUE(d2.NextToken().ok());
  ASSERT_TRUE(d2.More());
  EXPECT_TRUE(d2.NextValue().error().Is(ErrUnexpectedEnd()));
}

// After a value the input may end, with white space or without; any other byte is
// named by its offset, and a read error is that error.
TEST(StreamDecoderTest, AtEndAfterTheTopValue) {
  struct Case {
    std::string input;
    int64_t offset;  // -1: at the end
  };
  const std::vector<Case> cases = {
      {"[1]", -1}, {"[1] \t\r\n", -1}, {"[1]]", 3}, {"[1]  x", 5}, {std::string("[1]\0", 4), 3},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {1, 64}) {
      StringSource source(c.input, 1);
      StreamDecoder d(&source, chunk);
      ASSERT_TRUE(d.NextToken().ok());
      ASSERT_TRUE(d.NextValue().ok());
      ASSERT_TRUE(d.NextToken().ok());
      Result<bool> at_end = d.AtEnd();
      ASSERT_TRUE(at_end.ok()) << c.input;
      EXPECT_EQ(*at_end, c.offset < 0) << c.input;
      if (c.offset >= 0) {
        EXPECT_EQ(d.InputOffset(), static_cast<uint64_t>(c.offset)) << c.input;
      }
    }
  }

  // The source fails once the list was read.
  class FailingAfter final : public ByteSource {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      // After the first read every read fails, so AtEnd must report the error instead of true.
      if (sent_) return backup::utils::NewError("disk gone");
      sent_ = true;
      std::memcpy(buf, "[1] ", std::min<size_t>(n, 4));
      return std::min<size_t>(n, 4);
    }

   private:
    bool sent_ = false;
  };
  FailingAfter failing;
  StreamDecoder d(&failing, 4);
  ASSERT_TRUE(d.NextToken().ok());
  ASSERT_TRUE(d.NextValue().ok());
  ASSERT_TRUE(d.NextToken().ok());
  Result<bool> at_end = d.AtEnd();
  ASSERT_FALSE(at_end.ok());
  EXPECT_EQ(at_end.error().Message(), "disk gone");
}

TEST(StreamDecoderTest, TokensOfAnObject) {
  // The input is cut into 3-byte reads and a 4-byte chunk, so names and values span refills. The
  // escape in the first name is decoded.
  StringSource source(R"({"a\u0041" : [true, "x"], "b": {"c": null}})", 3);
  StreamDecoder d(&source, 4);
  std::vector<std::string> seen;
  for (;;) {
    Result<StreamDecoder::Token> t = d.NextToken();
    if (!t.ok()) {
      EXPECT_TRUE(t.error().Is(ErrEndOfInput()));
      break;
    }
    switch (t->kind) {
      case StreamDecoder::Token::Kind::kDelim:
        seen.push_back(std::string(1, t->delim));
        break;
      case StreamDecoder::Token::Kind::kName:
        seen.push_back("name:" + t->name);
        break;
      case StreamDecoder::Token::Kind::kValue:
        seen.push_back(std::string("value:") + Value::KindName(t->value.kind()));
        break;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"{", "name:aA", "[", "value:bool", "value:string", "]",
                                            "name:b", "{", "name:c", "value:null", "}", "}"}));
}

TEST(StreamDecoderTest, MemberValueAfterItsNameDecodes) {
  StringSource source(R"({"rows": [1, 2], "n": 3})");
  StreamDecoder d(&source, 2);
  ASSERT_TRUE(d.NextToken().ok());
  // After a name the state expects a colon, which NextValue and Decode consume themselves.
  ASSERT_EQ(d.NextToken()->name, "rows");
  EXPECT_EQ(*d.NextValue(), "[1, 2]");
  ASSERT_EQ(d.NextToken()->name, "n");
  Value v;
  ASSERT_FALSE(d.Decode(&v));
  EXPECT_EQ(v.as_double(), 3);
  EXPECT_FALSE(d.More());
  EXPECT_EQ(d.NextToken()->delim, '}');
}

TEST(StreamDecoderTest, SequenceOfTopLevelValues) {
  // The values are separated by newlines, by nothing at all, or by a space; the last one, a
  // number, ends with the input.
  StringSource source("{\"rev\":1}\n\n\n\n{\"rev\":2}{\"rev\":3} 4", 3);
  StreamDecoder d(&source, 1);
  std::vector<std::string> got;
  for (;;) {
    Result<std::string_view> raw = d.NextValue();
    if (!raw.ok()) {
      EXPECT_TRUE(raw.error().Is(ErrEndOfInput()));
      break;
    }
    got.emplace_back(*raw);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"rev\":1}", "{\"rev\":2}", "{\"rev\":3}", "4"}));
  // 9 + 4 + 9 + 9 + 2 = 33, the whole input; nothing is left unread.
  EXPECT_EQ(d.InputOffset(), 33u);
}

TEST(StreamDecoderTest, LargeFileWithSmallChunksKeepsElementsExact) {
  std::string path = ::testing::TempDir() + "/nvjson_stream_decoder_test.json";
  std::vector<std::string> expected;
  {
    std::ofstream f(path, std::ios::binary);
    f << "[\n";
    // Elements up to 299 bytes of padding with a 64-byte chunk force repeated refills and buffer
    // growth within single elements.
    for (int i = 0; i < 2000; ++i) {
      std::string element = "{\"i\": " + std::to_string(i) + ", \"pad\": \"" +
                            std::string(static_cast<size_t>(i % 300), 'x') + "\"}";
      if (i > 0) f << ",\n";
      f << element;
      expected.push_back(element);
    }
    f << "\n]";
  }
  Result<std::unique_ptr<FileSource>> file = FileSource::Open(path);
  ASSERT_TRUE(file.ok());
  StreamDecoder d(file->get(), 64);
  ASSERT_EQ(d.NextToken()->delim, '[');
  std::vector<std::string> got;
  while (d.More()) {
    Result<std::string_view> raw = d.NextValue();
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    got.emplace_back(*raw);
  }
  EXPECT_EQ(d.NextToken()->delim, ']');
  EXPECT_EQ(got, expected);
  EXPECT_FALSE((*file)->Close());
  std::remove(path.c_str());
  // The file was removed, so opening it again must fail.
  EXPECT_FALSE(FileSource::Open(path).ok());
}

}  // namespace
}  // namespace nvjson
