#include "backup/jsondata/lines_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "backup/jsondata/dataset_address.h"
#include "backup/jsondata/drain_reader_for_test.h"
#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::jsondata {
namespace {

struct LinesCase {
  const char* name;
  std::string content;
  uint64_t limit;
  uint64_t skip;
  std::vector<std::string> want;
};

TEST(LinesReaderTest, Table) {
  const std::string big(5000, 'x');
  const std::vector<LinesCase> cases = {
      {"last line without newline", "{\"a\":1}\n{\"b\":2}", 0, 0, {"{\"a\":1}\n", "{\"b\":2}"}},
      {"trailing newline adds nothing", "{}\n{}\n", 0, 0, {"{}\n", "{}\n"}},
      {"crlf kept", "{}\r\n{}\r\n", 0, 0, {"{}\r\n", "{}\r\n"}},
      {"empty line is a document", "{}\n\n{}\n", 0, 0, {"{}\n", "\n", "{}\n"}},
      {"long line", big + "\n", 0, 0, {big + "\n"}},
      {"empty file", "", 0, 0, {}},
      {"skip", "1\n2\n3\n4\n", 0, 2, {"3\n", "4\n"}},
      {"limit", "1\n2\n3\n4\n", 2, 0, {"1\n", "2\n"}},
      {"skip and limit", "1\n2\n3\n4\n5\n", 2, 1, {"2\n", "3\n"}},
      {"skip past end", "1\n2\n", 0, 5, {}},
      {"huge skip does not wrap", "1\n2\n", 1, UINT64_MAX, {}},
      {"huge limit", "1\n2\n", UINT64_MAX, 1, {"2\n"}},
  };
  utils::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.Write("in.json", c.content);
    for (size_t buffer : {1, 2, 5, 4096}) {
      for (size_t chunk : {1, 2, 3, 1000}) {
        LinesReader reader(OpenedFile(path), c.limit, c.skip, buffer);
        reader.set_batch_limits({64, chunk, 1000});
        auto d = DriveAndDrain(reader);
        EXPECT_TRUE(d.error.ok()) << c.name << ": " << d.error.Message();
        EXPECT_EQ(Bytes(d), c.want) << c.name << " buffer " << buffer << " chunk " << chunk;
        EXPECT_TRUE(reader.Finished());
        for (const auto& item : d.items) EXPECT_TRUE(item.key.empty());
      }
    }
  }
}

// The lines of `content` as the reader must hand them on, and whether the last
// one ends with a line feed.
std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl + 1;
    out.push_back(content.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Chunks hold whole lines and the file is read a buffer at a time: with every
// buffer size and every chunk size (in bytes and in lines) up to the length of
// the input, a read or chunk edge falls at every position of every line, a CRLF
// is cut between its two bytes and the last line (without a line feed) is cut
// everywhere; each line still comes through once, whole and in order.
TEST(LinesReaderTest, EveryCutPositionOfAChunkEdge) {
  const std::vector<std::string> contents = {
      "{\"a\":1}\r\n\r\n{\"bb\":[2,3]}\n\n{}",
      "x\n\ny\r\nzz\r\n",
  };
  utils::TempDir dir;
  for (const std::string& content : contents) {
    auto path = dir.Write("in.json", content);
    const auto want = SplitLines(content);
    for (size_t buffer = 1; buffer <= content.size() + 1; ++buffer) {
      for (size_t bytes = 1; bytes <= content.size() + 1; ++bytes) {
        for (size_t lines : {1, 2, 1000}) {
          LinesReader reader(OpenedFile(path), 0, 0, buffer);
          reader.set_batch_limits({64, lines, bytes});
          auto d = DriveAndDrain(reader);
          ASSERT_TRUE(d.error.ok()) << d.error.Message();
          ASSERT_EQ(Bytes(d), want)
              << "buffer " << buffer << " bytes " << bytes << " lines " << lines;
        }
      }
    }
  }
}

// Skip and limit count lines exactly wherever they end: inside a chunk, at its
// edge, or past the end of the input. The limit message comes when the reader
// stops at the limit with input left to look at, which a last line without its
// line feed does not leave.
TEST(LinesReaderTest, SkipAndLimitEndAnywhereInAChunk) {
  struct Input {
    std::string content;
    bool last_has_line_feed;
  };
  const std::vector<Input> inputs = {{"0\n1\n2\n3\n4\n5\n6\n", true},
                                     {"0\n1\n\n3\n4\n5\n6", false}};
  utils::TempDir dir;
  for (const Input& input : inputs) {
    auto path = dir.Write("in.json", input.content);
    const auto all = SplitLines(input.content);
    for (uint64_t skip = 0; skip <= all.size() + 1; ++skip) {
      for (uint64_t limit = 0; limit <= all.size() + 1; ++limit) {
        size_t begin = std::min<size_t>(skip, all.size());
        size_t end = limit == 0 ? all.size() : std::min<size_t>(skip + limit, all.size());
        std::vector<std::string> want(all.begin() + begin, all.begin() + end);
        bool message = limit != 0 && skip + limit <= all.size() &&
                       (skip + limit < all.size() || input.last_has_line_feed);
        for (size_t lines : {1, 2, 3, 1000}) {
          for (size_t buffer : {1, 3, 4096}) {
            nvlog::LogCapture logs;
            LinesReader reader(OpenedFile(path), limit, skip, buffer);
            reader.set_batch_limits({64, lines, 1000});
            auto d = DriveAndDrain(reader);
            std::string where = "skip " + std::to_string(skip) + " limit " + std::to_string(limit) +
                                " chunk " + std::to_string(lines) + " buffer " +
                                std::to_string(buffer);
            ASSERT_TRUE(d.error.ok()) << where;
            ASSERT_EQ(Bytes(d), want) << where;
            ASSERT_EQ(logs.Contains("Stopping dataset read because limit of"), message) << where;
          }
        }
      }
    }
  }
}

// A line longer than the document limit is passed over whole, named by its
// number and size, and the lines around it still come through; skip and limit
// count it like any other line.
TEST(LinesReaderTest, LineOverTheLimitIsPassedOver) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t limit, skip;
    std::vector<std::string> want;
    std::vector<std::string> errors;
  };
  const std::string too_long = "[\"" + std::string(30, 'x') + "\"]";  // 34 bytes
  const std::string fits = std::string(15, 'y') + "\n";               // 16 bytes: the limit
  const std::vector<Case> cases = {
      {"middle", "{}\n" + too_long + "\n" + fits, 0, 0, {"{}\n", fits}, {"line 2 (35 bytes)"}},
      {"last without line feed", "{}\n" + too_long, 0, 0, {"{}\n"}, {"line 2 (34 bytes)"}},
      {"first", too_long + "\r\n{}\n", 0, 0, {"{}\n"}, {"line 1 (36 bytes)"}},
      {"exactly the limit", fits + std::string(16, 'w'), 0, 0, {fits, std::string(16, 'w')}, {}},
      {"counts towards the limit", too_long + "\n1\n2\n", 2, 0, {"1\n"}, {"line 1 (35 bytes)"}},
      {"skipped ones are no error", too_long + "\n1\n", 0, 1, {"1\n"}, {}},
  };
  utils::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.Write("in.json", c.content);
    // Chunks of 4 bytes: the long line spans several of them.
    for (auto [buffer, chunk] : std::vector<std::pair<size_t, size_t>>{
             {1, 4}, {7, 4}, {3, 1000}, {4096, 4}, {4096, 1000}}) {
      nvlog::LogCapture logs;
      LinesReader reader(OpenedFile(path), c.limit, c.skip, buffer, {16, 1000});
      reader.set_batch_limits({64, 1000, chunk});
      auto d = DriveAndDrain(reader);
      EXPECT_TRUE(d.error.ok()) << c.name << ": " << d.error.Message();
      EXPECT_EQ(Bytes(d), c.want) << c.name << " buffer " << buffer << " chunk " << chunk;
      ASSERT_EQ(d.record_errors.size(), c.errors.size()) << c.name;
      for (size_t i = 0; i < c.errors.size(); ++i) {
        std::string record = c.errors[i].substr(0, c.errors[i].find(" ("));
        std::string size = c.errors[i].substr(c.errors[i].find('(') + 1);
        size.pop_back();
        EXPECT_EQ(d.record_errors[i],
                  record + " is too large to be a document: " + size + ", the limit is 16 bytes")
            << c.name;
        EXPECT_TRUE(logs.Contains(d.record_errors[i])) << c.name;
      }
    }
  }
}

// An input without a line feed is read no further than the skip bound: the
// read ends with an error instead of running on.
TEST(LinesReaderTest, EndlessLineEndsTheRead) {
  nvlog::LogCapture logs;
  LinesReader reader(OpenedFile("/dev/zero"), 0, 0, 4096, {16, 100000});
  StepResult r;
  uint64_t steps = 0;
  do {
    r = reader.Step();
    ASSERT_LT(++steps, 10u);
  } while (r.more);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(),
            "line 1 has no end within 100000 bytes; the input is not read further");
  EXPECT_TRUE(reader.Finished());
  EXPECT_FALSE(reader.Next().has_value());
}

TEST(LinesReaderTest, LimitMessageOnlyWithALimit) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "1\n2\n3\n");
  {
    nvlog::LogCapture logs;
    LinesReader reader(OpenedFile(path), 2, 0);
    DriveAndDrain(reader);
    EXPECT_TRUE(logs.Contains("Stopping dataset read because limit of 2 docs reached"));
  }
  {
    nvlog::LogCapture logs;
    LinesReader reader(OpenedFile(path), 0, 0);
    DriveAndDrain(reader);
    EXPECT_FALSE(logs.Contains("Stopping dataset read"));
  }
}

// A reader given no file (its dataset's one reader took it already) reads
// nothing and says so.
TEST(LinesReaderTest, ANextReaderOfTheSameDatasetFails) {
  LinesReader reader(nullptr, 0, 0);
  StepResult r = reader.Step();
  EXPECT_FALSE(r.more);
  EXPECT_EQ(r.error, DatasetReadError());
  EXPECT_TRUE(reader.Finished());
  EXPECT_FALSE(reader.Next().has_value());
}

// A batch of whole lines counts them before it is split, and becomes one
// document per line when split; documents added after the lines stay their own.
TEST(DocumentBatchTest, LinesBecomeDocumentsWhenSplit) {
  DocumentBatch batch;
  batch.Open()->append("{}\n\n[1]\r\n");
  batch.CloseLines(3);
  EXPECT_EQ(batch.size(), 3u);
  batch.Open()->append("x\ny");
  batch.Close(true);
  batch.Add("z\n", "key");
  batch.Open()->append("\nlast");
  batch.CloseLines(2);
  EXPECT_EQ(batch.size(), 7u);
  batch.Split();
  ASSERT_EQ(batch.size(), 7u);
  const std::vector<std::string> want = {"{}\n", "\n", "[1]\r\n", "x\ny", "z\n", "\n", "last"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(batch.bytes(i), want[i]) << i;
  EXPECT_EQ(batch.key(4), "key");
  EXPECT_EQ(batch.key(0), "");
  batch.Clear();
  EXPECT_TRUE(batch.empty());
}

void LoadConcurrently(const std::string& path, size_t chunk, int n, size_t pad);

// Loaders taking one document at a time and loaders taking whole batches share
// the queue; every line arrives once, whole, including lines longer than a batch
// may hold.
TEST(LinesReaderTest, ConcurrentLoadersSeeEveryLineOnce) {
  utils::TempDir dir;
  std::string content;
  const int n = 30000;  // more than the queue holds
  const std::string pad(JSONReaderBase::kBatchBytes + 10, ' ');
  for (int i = 0; i < n; ++i) content += std::to_string(i) + (i % 5000 == 1 ? pad : "") + "\n";
  auto path = dir.Write("in.json", content);
  for (size_t chunk : {size_t{3}, JSONReaderBase::kChunkLines}) {
    SCOPED_TRACE(chunk);
    LoadConcurrently(path, chunk, n, pad.size());
  }
}

void LoadConcurrently(const std::string& path, size_t chunk, int n, size_t pad) {
  LinesReader reader(OpenedFile(path), 0, 0, 7);
  reader.set_batch_limits({64, chunk, JSONReaderBase::kBatchBytes});
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::atomic<int> padded{0};
  auto take = [&](std::string_view bytes) {
    sum += std::stol(std::string(bytes));
    if (bytes.size() > pad) ++padded;
    ++count;
  };
  DriveWithLoaders(reader, take);
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(padded.load(), n / 5000);
  EXPECT_EQ(sum.load(), static_cast<long>(n) * (n - 1) / 2);
}

}  // namespace
}  // namespace backup::jsondata
