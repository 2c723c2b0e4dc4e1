/*
 * Tests ListReader, which streams a file holding one JSON array and queues each element's source
 * bytes. Each test writes its input to a temporary directory and builds a reader over the opened
 * file with a document limit, a skip count, a decoder chunk size and sometimes record limits. It
 * drives the reader to its end with DriveAndDrain or DriveWithLoaders, then compares the bytes
 * handed on, the record errors, the final error and the log lines. Small chunk sizes make tokens,
 * element ends and the closing bracket fall across the decoder's buffer edges.
 */
#include "backup/jsondata/list_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "backup/jsondata/drain_reader_for_test.h"
#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::jsondata {
namespace {

// One table row: `want` holds the elements handed on before any failure, in order.
struct ListCase {
  const char* name;
  std::string content;
  uint64_t limit;
  uint64_t skip;
  std::vector<std::string> want;
  bool fails;  // with "expected a JSON list of objects"
};

TEST(ListReaderTest, Table) {
  const std::string big = "{\"s\":\"" + std::string(3000, 'y') + "\"}";
  // "only an empty object" passes because the opening token is not inspected. "brackets balance,
  // the JSON does not" hands on only the first element, since the second is cut by its brackets,
  // then fails its check and ends the read. "invalid among the skipped" fails because skipped
  // elements are checked inside Step. "invalid past the limit" passes because the limit stops the
  // read first.
  const std::vector<ListCase> cases = {
      {"empty list", "[]", 0, 0, {}, false},
      {"two empty objects", "[{}, {}]", 0, 0, {"{}", "{}"}, false},
      {"raw bytes kept",
       "[ {\"a\" : 1.50, \"b\":[1, 2]} ,\n\t{\"x\":\"\\u00e9\"} ]",
       0,
       0,
       {"{\"a\" : 1.50, \"b\":[1, 2]}", "{\"x\":\"\\u00e9\"}"},
       false},
      {"non-objects are queued", "[1, \"a\", null]", 0, 0, {"1", "\"a\"", "null"}, false},
      {"big element", "[" + big + "," + big + "]", 0, 0, {big, big}, false},
      {"only an empty object", "{}", 0, 0, {}, false},
      {"one non-empty object", "{\"a\":1}", 0, 0, {}, true},
      {"empty file", "", 0, 0, {}, true},
      {"syntax error after three", "[{},{},{},{x}]", 0, 0, {"{}", "{}", "{}"}, true},
      {"unterminated", "[{}", 0, 0, {"{}"}, true},
      {"skip and limit", "[1,2,3,4,5]", 2, 1, {"2", "3"}, false},
      {"skip everything", "[1,2]", 0, 9, {}, false},
      {"huge skip does not wrap", "[1,2]", 1, UINT64_MAX, {}, false},
      {"brackets balance, the JSON does not", "[{},[1}],{}]", 0, 0, {"{}"}, true},
      {"invalid among the skipped", "[{x},{}]", 0, 1, {}, true},
      {"invalid before the limit", "[{},{x},{},{}]", 3, 0, {"{}"}, true},
      {"invalid past the limit", "[{},{},{x}]", 2, 0, {"{}", "{}"}, false},
  };
  utils::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.Write("in.json", c.content);
    // A chunk of 1 feeds the decoder one byte per read; the batch sizes decide how many elements a
    // loader takes at once.
    for (auto [chunk, batch] :
         std::vector<std::pair<size_t, size_t>>{{1, 1}, {3, 2}, {64 * 1024, 1}, {64 * 1024, 64}}) {
      nvlog::LogCapture logs;
      ListReader reader(OpenedFile(path), c.limit, c.skip, chunk);
      reader.set_batch_limits({batch, 1000, 1 << 20});
      auto d = DriveAndDrain(reader);
      EXPECT_EQ(Bytes(d), c.want) << c.name << " chunk " << chunk << " batch " << batch;
      // Every list here with a limit reaches it, but one whose skip runs past its end.
      EXPECT_EQ(logs.Contains("Stopping dataset read"),
                !c.fails && c.limit != 0 && c.skip != UINT64_MAX)
          << c.name;
      EXPECT_TRUE(reader.Finished());
      if (c.fails) {
        // The message is the error type's "Input JSON is invalid, " prefix followed by the
        // expected-list text.
        ASSERT_NE(d.error.As<InvalidJsonFormatError>(), nullptr) << c.name;
        EXPECT_EQ(d.error.Message(), "Input JSON is invalid, expected a JSON list of objects");
      } else {
        EXPECT_TRUE(d.error.ok()) << c.name << ": " << d.error.Message();
      }
    }
  }
}

// A list file ends at its closing bracket: anything but JSON white space after it
// fails the read, named by its byte offset, once the elements before it were handed
// on; white space of every kind is fine. Small chunks make the end cross the
// decoder's buffer edges.
TEST(ListReaderTest, DataAfterTheListFailsTheReadAtItsOffset) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
    int64_t offset;  // of the first byte after the list; -1 when nothing follows
  };
  const std::string spaces(100, ' ');
  // The offset is that of the first byte after the list that is not white space. In "[1] ," the
  // space is passed, giving 4. In the next-line case the list takes 12 bytes and the newline is
  // byte 12, giving 13. A form feed is not JSON white space, so it is the offending byte itself.
  const std::vector<Case> cases = {
      {"a second list", R"([{"id":"a"}][{"id":"b"}])", {R"({"id":"a"})"}, 12},
      {"a second list on the next line",
       "[{\"id\":\"a\"}]\n[{\"id\":\"b\"}]\n",
       {R"({"id":"a"})"},
       13},
      {"an object", "[{},{}] {\"x\":1}", {"{}", "{}"}, 8},
      {"garbage", "[1]garbage", {"1"}, 3},
      {"a closing bracket", "[1]]", {"1"}, 3},
      {"a comma", "[1] ,", {"1"}, 4},
      {"a NUL byte", std::string("[1]\0", 4), {"1"}, 3},
      {"a NUL byte after white space", std::string("[1]\n\0\n", 6), {"1"}, 4},
      {"a form feed, which JSON does not count as white space", "[1]\f", {"1"}, 3},
      {"after an empty list", "[] x", {}, 3},
      {"after an empty object", "{}{}", {}, 2},
      {"far after the list", "[1]" + spaces + "x" + spaces, {"1"}, 103},
      {"white space of every kind", "[1] \t\r\n \n\r\t ", {"1"}, -1},
      {"long white space", "[1]" + spaces + "\n" + spaces, {"1"}, -1},
      {"nothing", "[1]", {"1"}, -1},
  };
  utils::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.Write("in.json", c.content);
    for (size_t chunk : {1, 2, 3, 7, 64 * 1024}) {
      nvlog::LogCapture logs;
      ListReader reader(OpenedFile(path), 0, 0, chunk);
      auto d = DriveAndDrain(reader);
      EXPECT_EQ(Bytes(d), c.want) << c.name << " chunk " << chunk;
      EXPECT_TRUE(reader.Finished());
      // Only trailing JSON white space, or nothing, lets the read end without an error.
      if (c.offset < 0) {
        EXPECT_TRUE(d.error.ok()) << c.name << " chunk " << chunk << ": " << d.error.Message();
        continue;
      }
      ASSERT_NE(d.error.As<InvalidJsonFormatError>(), nullptr) << c.name << " chunk " << chunk;
      EXPECT_EQ(d.error.Message(),
                "Input JSON is invalid, data after the end of the list at byte offset " +
                    std::to_string(c.offset))
          << c.name << " chunk " << chunk;
    }
  }
}

// Steps are driven by hand. The first Step opens the decoder and the second reads the opening
// brace. The third then fails at the first "element", the key "a", and ends the read.
TEST(ListReaderTest, ObjectFailsAtFirstElementAfterLoggingTheDecoder) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "{\"a\":1}");
  nvlog::LogCapture logs;
  ListReader reader(OpenedFile(path), 0, 0);
  EXPECT_TRUE(reader.Step().more);  // open
  EXPECT_TRUE(reader.Step().more);  // opening token
  StepResult r = reader.Step();
  EXPECT_FALSE(r.more);
  EXPECT_NE(r.error.As<InvalidJsonFormatError>(), nullptr);
  // The single log line is the decoder's own error, which Conclude logs. The returned list error
  // is left to the caller to log.
  EXPECT_EQ(logs.Lines().size(), 1u);
  // Nothing was queued before the failure, so Next has no element to return.
  EXPECT_FALSE(reader.Next().has_value());
}

// An element longer than the document limit is passed over without being
// held, named by its position and size; the elements around it still come
// through, whatever it is made of.
TEST(ListReaderTest, ElementOverTheLimitIsPassedOver) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t limit, skip;
    std::vector<std::string> want;
    // Each entry is "record:size", expanded below into the full message.
    std::vector<std::string> errors;  // record and size
    bool fails;
  };
  // 18 letters plus two quotes.
  const std::string s20 = "\"" + std::string(18, 's') + "\"";  // 20 bytes
  // The object holds "]}" and an escaped quote inside a string, so cutting by brackets must honour
  // strings and escapes.
  const std::string obj = "{\"k\":[1,{\"x\":\"]}\\\"\"}],\"y\":" + s20 + "}";
  // 6 + 8 + 2 bytes, exactly the 16-byte document limit, so it fits.
  const std::string fits = "{\"a\":\"" + std::string(8, 'f') + "\"}";  // 16 bytes
  // "last" names 22 bytes: s20 plus its two brackets. "skipped ones are no error" skips the
  // too-large element, and limit 1 then keeps "1". "cut short" hits the end of input inside an
  // element, which fails the list and names no record. "after an invalid one" names nothing,
  // because the invalid element ends the read before the too-large one is reached.
  const std::vector<Case> cases = {
      {"object",
       "[{}, " + obj + " ,{\"b\":2}]",
       0,
       0,
       {"{}", "{\"b\":2}"},
       {"element 2:" + std::to_string(obj.size())},
       false},
      {"string", "[" + s20 + "," + fits + "]", 0, 0, {fits}, {"element 1:20"}, false},
      {"number", "[1," + std::string(40, '7') + "\n]", 0, 0, {"1"}, {"element 2:40"}, false},
      {"last", "[" + fits + ",[" + s20 + "]]", 0, 0, {fits}, {"element 2:22"}, false},
      {"two in a row",
       "[" + s20 + "," + s20 + ",3]",
       0,
       0,
       {"3"},
       {"element 1:20", "element 2:20"},
       false},
      {"skipped ones are no error", "[" + s20 + ",1,2]", 1, 1, {"1"}, {}, false},
      {"cut short", "[1," + obj.substr(0, 30), 0, 0, {"1"}, {}, true},
      {"after an invalid one", "[{}, {x}, " + s20 + "]", 0, 0, {"{}"}, {}, true},
  };
  utils::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.Write("in.json", c.content);
    for (size_t chunk : {1, 5, 64 * 1024}) {
      nvlog::LogCapture logs;
      // A document limit of 16 bytes and a skip bound of 1000 bytes, as the expected messages
      // show.
      ListReader reader(OpenedFile(path), c.limit, c.skip, chunk, {16, 1000});
      auto d = DriveAndDrain(reader);
      EXPECT_EQ(Bytes(d), c.want) << c.name << " chunk " << chunk;
      ASSERT_EQ(d.record_errors.size(), c.errors.size()) << c.name << " chunk " << chunk;
      for (size_t i = 0; i < c.errors.size(); ++i) {
        // For example, "element 1:20" becomes "element 1 is too large to be a document: 20 bytes,
        // the limit is 16 bytes".
        size_t colon = c.errors[i].find(':');
        EXPECT_EQ(d.record_errors[i],
                  c.errors[i].substr(0, colon) + " is too large to be a document: " +
                      c.errors[i].substr(colon + 1) + " bytes, the limit is 16 bytes")
            << c.name;
        // Each passed-over element is both returned from Step and logged.
        EXPECT_TRUE(logs.Contains(d.record_errors[i]));
      }
      if (c.fails) {
        EXPECT_NE(d.error.As<InvalidJsonFormatError>(), nullptr) << c.name;
      } else {
        EXPECT_TRUE(d.error.ok()) << c.name << ": " << d.error.Message();
      }
    }
  }
}

// An element whose end never comes is read no further than the skip bound.
TEST(ListReaderTest, EndlessElementEndsTheRead) {
  utils::TempDir dir;
  // The string never closes. With a skip bound of 1000, the decoder gives up after that many bytes
  // rather than reading all 5000.
  auto path = dir.Write("in.json", "[{}, \"" + std::string(5000, 'q'));
  nvlog::LogCapture logs;
  ListReader reader(OpenedFile(path), 0, 0, 64, {16, 1000});
  auto d = DriveAndDrain(reader);
  // The element before the endless one is still handed on.
  EXPECT_EQ(Bytes(d), std::vector<std::string>{"{}"});
  EXPECT_EQ(d.error.Message(),
            "element 2 has no end within 1000 bytes; the input is not read further");
}

// Loaders taking one element at a time and loaders taking whole batches share
// the queue while the reader runs; the elements before the first invalid one
// arrive once each, and none after it.
TEST(ListReaderTest, ConcurrentLoadersStopAtTheFirstInvalidElement) {
  utils::TempDir dir;
  const int n = 3000;
  // The invalid element goes first, second, in the middle, last, or nowhere (bad == n).
  for (int bad : {0, 1, 777, n - 1, n}) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
      list += i ? "," : "";
      // The brackets of the bad element balance in count but not in kind, so it is cut whole and
      // fails only the loaders' check.
      list += i == bad ? "{\"x\":[}]" : "{\"i\":" + std::to_string(i) + "}";
    }
    list += "]";
    auto path = dir.Write("in.json", list);
    nvlog::LogCapture logs;
    ListReader reader(OpenedFile(path), 0, 0, 100);
    // Batches of at most 3 elements give many batches, so out-of-turn batches must be parked and
    // let through in read order.
    reader.set_batch_limits({3, 1000, 1 << 20});
    std::mutex mu;
    std::vector<int> seen;
    auto take = [&](std::string_view bytes) {
      // substr(5) drops the 5 bytes `{"i":`, and stoi stops at the closing brace.
      int i = std::stoi(std::string(bytes.substr(5)));
      std::lock_guard lock(mu);
      seen.push_back(i);
    };
    StepResult r = DriveWithLoaders(reader, take);
    std::sort(seen.begin(), seen.end());
    // Exactly the indices below `bad`: each once, none after the invalid element.
    std::vector<int> want(static_cast<size_t>(bad));
    for (int i = 0; i < bad; ++i) want[static_cast<size_t>(i)] = i;
    EXPECT_EQ(seen, want) << bad;
    // The read fails only when some element is invalid.
    EXPECT_EQ(r.error.As<InvalidJsonFormatError>() != nullptr, bad < n) << bad;
  }
}

// A reader given no file (its dataset's one reader took it already) reads
// nothing and says so.
TEST(ListReaderTest, ANextReaderOfTheSameDatasetFails) {
  // A null file makes the first Step fail without opening a decoder.
  ListReader reader(nullptr, 0, 0);
  StepResult r = reader.Step();
  EXPECT_FALSE(r.more);
  EXPECT_EQ(r.error, DatasetReadError());
  EXPECT_TRUE(reader.Finished());
}

}  // namespace
}  // namespace backup::jsondata
