#include "backup/jsondata/json_source.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/jsondata/document_limit.h"
#include "backup/jsondata/lines_reader.h"
#include "backup/jsondata/parallelizer.h"
#include "backup/jsondata/zip_for_test.h"
#include "backup/plan/errors.h"
#include "backup/plan/recording_callbacks_for_test.h"
#include "backup/utils/fifo_feeder_for_test.h"
#include "backup/utils/temp_dir_for_test.h"
#include "backup/utils/vbucket.h"
#include "nvjson/encoder.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::jsondata {
namespace {

using plan::RecordingCallbacks;
using Op = RecordingCallbacks::Op;

using utils::ReadAll;

// The dataset at `address` opened for `format`, as a run opens it; nullptr
// (and a failure) when it cannot be.
std::unique_ptr<Dataset> Opened(const std::string& format, const std::string& address) {
  auto dataset = OpenJsonDataset(format, address);
  EXPECT_TRUE(dataset.ok()) << address << ": " << dataset.error().Message();
  return dataset.ok() ? std::move(*dataset) : nullptr;
}

struct Outcome {
  utils::Error error;
  std::shared_ptr<RecordingCallbacks> sink = std::make_shared<RecordingCallbacks>();
  std::string errors_file;
};

Outcome RunSource(
    const std::string& path, const std::string& format, const std::string& key_expr, int threads,
    bool with_errors_file, uint64_t limit = 0, uint64_t skip = 0,
    std::shared_ptr<RecordingCallbacks> sink = std::make_shared<RecordingCallbacks>()) {
  Outcome run;
  run.sink = std::move(sink);
  // A folder of its own: test programs of other builds may run beside this one.
  utils::TempDir dir;
  std::string errors_path = with_errors_file ? (dir.path() / "errors.json").string() : "";
  auto source = CreateJsonSource(Opened(format, path), format, key_expr, "b", errors_path, limit,
                                 skip, threads);
  EXPECT_TRUE(source.ok()) << source.error().Message();
  if (!source.ok()) return run;
  run.error = (*source)->Data("b", "", {}, run.sink);
  if (with_errors_file) {
    run.errors_file = ReadAll(errors_path);
  }
  EXPECT_TRUE((*source)->ClusterComplete().ok());
  return run;
}

// The lines of a text that hold something, line feeds left out.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& what) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(what) != std::string::npos;
  }));
}

// Records a reader passes over (a line over the document limit, a sample
// entry that is not a regular file) fail the run once the other documents
// are loaded.
TEST(JsonSourceTest, PassedOverRecordsFailTheRunAfterTheRest) {
  {
    nvlog::LogCapture logs;
    utils::TempDir tmp;
    std::string path = (tmp.path() / "long-line.json").string();
    std::ofstream(path, std::ios::binary)
        << "{\"id\":1}\n[\"" << std::string(kMaxDocumentSize, 'x') << "\"]\n{\"id\":2}\n";
    Outcome run = RunSource("file://" + path, "lines", "%id%", 2, false);
    EXPECT_TRUE(run.error == plan::TransferError()) << run.error.Message();
    EXPECT_EQ(run.sink->ByKey().size(), 2u);
    EXPECT_TRUE(logs.Contains("line 2 is too large to be a document: " +
                              std::to_string(kMaxDocumentSize + 5) + " bytes"));
  }
  {
    nvlog::LogCapture logs;
    utils::TempDir tmp;
    std::string dir = (tmp.path() / "fifo-sample").string();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/a.json") << "{\"a\":1}";
    ASSERT_EQ(::mkfifo((dir + "/b.json").c_str(), 0600), 0);
    Outcome run = RunSource(dir, "sample", "", 1, false);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(run.error == plan::TransferError()) << run.error.Message();
    EXPECT_EQ(run.sink->ByKey(), (std::map<std::string, std::string>{{"a", "{\"a\":1}"}}));
    EXPECT_TRUE(logs.Contains(dir + "/b.json is not a regular file, skipping it"));
  }
}

TEST(JsonSourceTest, CreationErrors) {
  utils::TempDir dir;
  const std::string x = "file://" + dir.Write("x.json", "");
  auto no_key = CreateJsonSource(Opened("lines", x), "lines", "", "b", "", 0, 0, 1);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().Message(), "Key generator contains an empty expression");
  auto no_key_list = CreateJsonSource(Opened("list", x), "list", "", "b", "", 0, 0, 1);
  EXPECT_FALSE(no_key_list.ok());
  // A format the source does not know is refused before anything is opened,
  // and by the source too.
  auto csv_open = OpenJsonDataset("csv", "/nonexistent/x.csv");
  ASSERT_FALSE(csv_open.ok());
  EXPECT_EQ(csv_open.error().Message(), "Input JSON is invalid, `csv` is not a valid format type");
  auto csv = CreateJsonSource(Opened("lines", x), "csv", "%id%", "b", "", 0, 0, 1);
  ASSERT_FALSE(csv.ok());
  EXPECT_EQ(csv.error().Message(), "Input JSON is invalid, `csv` is not a valid format type");
  EXPECT_NE(csv.error().As<InvalidJsonFormatError>(), nullptr);
  auto missing_sample = OpenJsonDataset("sample", "/nonexistent/sample");
  ASSERT_FALSE(missing_sample.ok());
  EXPECT_EQ(missing_sample.error().Message(),
            "open /nonexistent/sample: no such file or directory");
  // A dataset opened for another format has nothing its reader reads.
  auto mismatched = CreateJsonSource(Opened("lines", x), "sample", "", "b", "", 0, 0, 1);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error(), DatasetReadError());
}

TEST(JsonSourceTest, SourceAnswersForLines) {
  utils::TempDir dir;
  auto source = CreateJsonSource(Opened("lines", "file://" + dir.Write("x.json", "")), "lines",
                                 "%id%", "bucket1", "", 0, 0, 1);
  ASSERT_TRUE(source.ok());
  auto buckets = (*source)->ListBuckets();
  ASSERT_TRUE(buckets.ok());
  EXPECT_EQ(*buckets, (std::map<std::string, std::string>{{"bucket1", ""}}));
  auto r = (*source)->Restrictions("bucket1", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->ConflictResolution, "accept_all");
  EXPECT_EQ((*r)->NorvelleVersion, nullptr);
  auto settings = (*source)->BucketConfig("bucket1", "");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, nullptr);
  EXPECT_TRUE((*source)->Views("bucket1", "")->empty());
  EXPECT_TRUE((*source)->Query("bucket1", "")->empty());
  EXPECT_FALSE((*source)->complete());
  EXPECT_TRUE((*source)->ClusterComplete().ok());
  EXPECT_TRUE((*source)->complete());
}

TEST(JsonSourceTest, InvalidLineGoesToErrorsFileAndFailsTheRun) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "{\"id\":\"a\",\"v\":1}\n{bad\n{ \"v\" : 2 }\n{\"id\":\"c\"}");
  nvlog::LogCapture logs;
  Outcome run = RunSource("file://" + path, "lines", "%id%", 2, true);
  EXPECT_TRUE(run.error == plan::TransferError());
  EXPECT_EQ(run.error.Message(),
            "Some errors occurred while transfering data, see logs for more details");
  EXPECT_EQ(run.sink->ByKey(), (std::map<std::string, std::string>{
                                   {"a", "{\"id\":\"a\",\"v\":1}\n"}, {"c", "{\"id\":\"c\"}"}}));
  for (const auto& d : run.sink->Mutations()) {
    EXPECT_EQ(d.vbid, utils::GetVBucketId(d.key));
    EXPECT_EQ(d.flags, 0x02000006u);
    EXPECT_EQ(d.datatype, 0);
    EXPECT_EQ(d.seqno + d.revseqno + d.cas + d.expiry + d.locktime, 0u) << d.key;
  }
  EXPECT_EQ(run.sink->Closes(), 1);
  EXPECT_FALSE(run.sink->DocumentAfterClose());
  // The line that is not JSON keeps its own line feed; the keyless one is compacted.
  // Which failure is written first depends on the loaders' timing.
  EXPECT_TRUE(run.errors_file == "{bad\n\n{\"v\":2}" || run.errors_file == "{\"v\":2}\n{bad\n")
      << run.errors_file;
  EXPECT_TRUE(logs.Contains("field with id does not exist in document"));
}

TEST(JsonSourceTest, ErrorsFileInMissingDirectoryFailsBeforeReading) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "{\"id\":\"a\"}\n");
  auto source = CreateJsonSource(Opened("lines", "file://" + path), "lines", "%id%", "b",
                                 dir.path().string() + "/no/such/dir/errors.json", 0, 0, 1);
  ASSERT_TRUE(source.ok());
  auto sink = std::make_shared<RecordingCallbacks>();
  utils::Error e = (*source)->Data("b", "", {}, sink);
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(sink->Mutations().empty());
  EXPECT_EQ(sink->Closes(), 1);
}

TEST(JsonSourceTest, EmptyInputClosesAndSucceeds) {
  utils::TempDir dir;
  for (const char* format : {"lines", "list"}) {
    auto path = dir.Write("in.json", std::string(format) == "list" ? "[]" : "");
    Outcome run = RunSource("file://" + path, format, "%id%", 3, true);
    EXPECT_TRUE(run.error.ok()) << format << ": " << run.error.Message();
    EXPECT_EQ(run.sink->Closes(), 1);
    EXPECT_EQ(run.errors_file, "");
  }
}

TEST(JsonSourceTest, ReaderErrorJoinsLoadersAndClosesCallbacks) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "[{\"id\":\"a\"},{\"id\":\"b\"},{\"id\":\"c\"}, oops]");
  nvlog::LogCapture logs;
  Outcome run = RunSource("file://" + path, "list", "%id%", 4, false);
  EXPECT_EQ(run.error.Message(), "Input JSON is invalid, expected a JSON list of objects");
  EXPECT_EQ(run.sink->ByKey().size(), 3u);
  EXPECT_EQ(run.sink->Closes(), 1);
  EXPECT_FALSE(run.sink->DocumentAfterClose());

  // The dataset is read once: a second data step's reader fails at its first step.
  auto lines = dir.Write("in.jsonl", "{\"id\":\"a\"}\n");
  auto source =
      CreateJsonSource(Opened("lines", "file://" + lines), "lines", "%id%", "b", "", 0, 0, 2);
  ASSERT_TRUE(source.ok());
  EXPECT_FALSE((*source)->Data("b", "", {}, std::make_shared<RecordingCallbacks>()));
  auto again = std::make_shared<RecordingCallbacks>();
  EXPECT_EQ((*source)->Data("b", "", {}, again), DatasetReadError());
  EXPECT_EQ(again->Closes(), 1);
  EXPECT_TRUE(again->ByKey().empty());
}

TEST(JsonSourceTest, CloseErrorWinsOverFailures) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "{\"id\":\"a\"}\nnot json\n");
  auto source =
      CreateJsonSource(Opened("lines", "file://" + path), "lines", "%id%", "b", "", 0, 0, 1);
  ASSERT_TRUE(source.ok());
  auto sink = std::make_shared<RecordingCallbacks>();
  sink->Answer(Op::kClose, utils::NewError("write failed"));
  nvlog::LogCapture logs;
  EXPECT_EQ((*source)->Data("b", "", {}, sink).Message(), "write failed");
}

// A document the sink refuses (for any reason but that it takes no more) is the
// document's failure: logged, and the run fails once the rest are loaded.
TEST(JsonSourceTest, SinkRefusalsAreCountedAsFailures) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
  auto sink = std::make_shared<RecordingCallbacks>();
  sink->Answer(Op::kMutation, utils::NewError("document refused"));
  nvlog::LogCapture logs;
  Outcome run = RunSource("file://" + path, "lines", "%id%", 1, false, 0, 0, sink);
  EXPECT_TRUE(run.error == plan::TransferError()) << run.error.Message();
  EXPECT_EQ(run.sink->Mutations().size(), 2u);
  EXPECT_EQ(CountOf(logs.Lines(), "document refused"), 2u) << logs.All();
}

// Once the sink has given up (its writers could not reach the cluster, so it refuses every
// further document as closed), the source stops: fed through a FIFO far more than it can
// hold, it reads a bounded amount past the give-up, hands nothing more on (but each
// loader's document that met the refusal), logs none of the documents it did not hand on,
// and fails with the sink's close error. The documents rejected for their content before
// it stopped are logged and written to the errors file, and nothing else is.
TEST(JsonSourceTest, ReadingStopsOnceTheSinkGaveUp) {
  constexpr size_t kTaken = 100;        // documents the sink takes before it gives up
  constexpr uint64_t kBodies = 100000;  // each a document and a rejected one
  constexpr int kThreads = 2;
  struct Case {
    const char* format;
    std::string head, body, rejected;
  };
  const Case cases[] = {
      {"lines", "", "{\"id\":\"a\"}\n{bad\n", "{bad"},
      {"list", "[", "{\"id\":\"a\"},[\"no object\"],\n", "[\"no object\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    utils::TempDir dir;
    const std::string fifo = (dir.path() / "in.json").string();
    utils::FifoFeeder feeder(fifo, c.head, c.body, kBodies, utils::FifoFeeder::AtEnd::kEndOfInput);
    ASSERT_TRUE(feeder.ok());
    auto sink = std::make_shared<RecordingCallbacks>();
    sink->AnswerAfter(Op::kMutation, kTaken, plan::SinkClosedError());
    const utils::Error gave_up = utils::NewError("the writers gave up");
    sink->Answer(Op::kClose, gave_up);
    nvlog::LogCapture logs;
    Outcome run = RunSource("file://" + fifo, c.format, "%id%", kThreads, true, 0, 0, sink);
    EXPECT_TRUE(run.error == gave_up) << run.error.Message();
    // What the reader took past the give-up is bounded by its queue, the loaders'
    // batches and the FIFO: far less than the input.
    EXPECT_LT(feeder.bodies(), kBodies / 4);
    EXPECT_LE(sink->Mutations().size(), kTaken + kThreads);
    EXPECT_EQ(sink->Closes(), 1);
    const std::vector<std::string> log = logs.Lines();
    EXPECT_EQ(CountOf(log, "The sink is closed"), 0u);
    const std::vector<std::string> written = NonEmptyLines(run.errors_file);
    EXPECT_GE(written.size(), kTaken / 2);
    EXPECT_EQ(CountOf(written, c.rejected), written.size());
    // Each rejected document is logged once; nothing else is.
    EXPECT_EQ(CountOf(log, "ERRO"), written.size());
  }
}

// A sample set stops the same way: nothing is logged for the documents not handed on.
TEST(JsonSampleSourceTest, ReadingStopsOnceTheSinkGaveUp) {
  utils::TempDir dir;
  constexpr int kDocs = 40;
  for (int i = 0; i < kDocs; ++i) {
    dir.Write("set/docs/d" + std::to_string(i) + ".json", "{\"i\":" + std::to_string(i) + "}");
  }
  auto sink = std::make_shared<RecordingCallbacks>();
  sink->AnswerAfter(Op::kMutation, 5, plan::SinkClosedError());
  const utils::Error gave_up = utils::NewError("the writers gave up");
  sink->Answer(Op::kClose, gave_up);
  nvlog::LogCapture logs;
  Outcome run = RunSource(dir.path().string() + "/set", "sample", "", 2, false, 0, 0, sink);
  EXPECT_TRUE(run.error == gave_up) << run.error.Message();
  EXPECT_LE(sink->Mutations().size(), 5u + 2u);
  EXPECT_FALSE(logs.Contains("The sink is closed")) << logs.All();
}

TEST(JsonSourceTest, ManyDocumentsManyThreads) {
  utils::TempDir dir;
  std::string lines, list = "[";
  const int n = 25000;
  for (int i = 0; i < n; ++i) {
    std::string doc = "{\"id\":\"k" + std::to_string(i) + "\",\"n\":" + std::to_string(i) + "}";
    lines += doc + "\r\n";
    list += (i ? ",\n" : "") + doc;
  }
  list += "]";
  auto lines_path = dir.Write("in.lines", lines);
  auto list_path = dir.Write("in.list", list);
  for (int threads : {0, 1, 4}) {
    Outcome a = RunSource("file://" + lines_path, "lines", "%id%", threads, false);
    EXPECT_TRUE(a.error.ok());
    auto by_key = a.sink->ByKey();
    ASSERT_EQ(by_key.size(), static_cast<size_t>(n));
    EXPECT_EQ(by_key["k7"], "{\"id\":\"k7\",\"n\":7}\r\n");
    Outcome b = RunSource("file://" + list_path, "list", "%id%", threads, false);
    EXPECT_TRUE(b.error.ok());
    EXPECT_EQ(b.sink->ByKey().size(), static_cast<size_t>(n));
    EXPECT_EQ(b.sink->ByKey()["k7"], "{\"id\":\"k7\",\"n\":7}");
  }
}

// The #MONO_INCR# counter gives every document one number from 1 up: with one
// loader in the order of the file, across the chunks the reader hands over;
// with several, each number once.
TEST(JsonSourceTest, CounterKeysAcrossChunks) {
  utils::TempDir dir;
  const int n = static_cast<int>(JSONReaderBase::kChunkLines) * 2 + 500;
  std::string lines;
  for (int i = 1; i <= n; ++i) lines += "{\"n\":" + std::to_string(i) + "}\n";
  auto path = dir.Write("in.json", lines);
  for (int threads : {1, 4}) {
    Outcome run = RunSource("file://" + path, "lines", "#MONO_INCR#", threads, false);
    EXPECT_TRUE(run.error.ok());
    auto by_key = run.sink->ByKey();
    ASSERT_EQ(by_key.size(), static_cast<size_t>(n)) << threads;
    EXPECT_EQ(by_key.begin()->first, "1");
    EXPECT_TRUE(by_key.count(std::to_string(n))) << threads;
    if (threads == 1) {
      for (const auto& [key, value] : by_key) {
        ASSERT_EQ(value, "{\"n\":" + key + "}\n");
      }
    }
  }
}

TEST(JsonSourceTest, SkipAndLimitOnLines) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n{\"id\":4}\n");
  Outcome run = RunSource("file://" + path, "lines", "k%id%", 2, false, 2, 1);
  EXPECT_TRUE(run.error.ok());
  EXPECT_EQ(run.sink->ByKey(),
            (std::map<std::string, std::string>{{"k2", "{\"id\":2}\n"}, {"k3", "{\"id\":3}\n"}}));
}

TEST(JsonSourceTest, BigIntegerKeysStayDistinct) {
  utils::TempDir dir;
  auto path = dir.Write("in.json", "{\"id\":9007199254740993}\n{\"id\":9007199254740992}\n");
  Outcome run = RunSource("file://" + path, "lines", "%id%", 1, false);
  EXPECT_TRUE(run.error.ok());
  auto keys = run.sink->ByKey();
  EXPECT_EQ(keys.count("9007199254740993"), 1u);
  EXPECT_EQ(keys.count("9007199254740992"), 1u);
}

// A key field whose string is not text (bytes that are not UTF-8, a surrogate escape
// without its partner) cannot make a key: read as U+FFFD, two such documents would share
// one. The document goes to the errors file as it was read and fails the run; the others
// are stored, and valid text keys as it reads, however it is written.
TEST(JsonSourceTest, KeyFieldsThatAreNotTextCannotBeKeyed) {
  struct Case {
    std::string line;
    std::string key;  // empty: refused
  } cases[] = {
      {"{\"id\":\"M\xFCller\",\"v\":1}", ""},
      {"{\"id\":\"M\xF6ller\",\"v\":2}", ""},
      {R"({"id":"\ud800x"})", ""},
      {R"({"id":"x\udc00"})", ""},
      {R"({"id":"\udc00\ud800"})", ""},
      {"{\"id\":\"\xC0\xAF\"}", ""},
      {"{\"id\":\"\xE0\x80\xAF\"}", ""},
      {"{\"id\":\"ab\xE2\x82\"}", ""},
      {"{\"id\":\"\xED\xA0\x80\"}", ""},
      {"{ \"id\" : \"M\xFCller\" }", ""},
      {R"({"id":"\ud83d\ude00"})", "LAT:\xF0\x9F\x98\x80"},
      {"{\"id\":\"M\xC3\xBCller\"}", "LAT:M\xC3\xBCller"},
      {"{\"id\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}", "LAT:\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"({"id":"M\u00fcller"})", "LAT:M\xC3\xBCller"},
      {R"({"id":"\ufffd"})", "LAT:\xEF\xBF\xBD"},
      // Only the key must be text: a value keeps its bytes, whatever they are.
      {"{\"id\":\"ok\",\"v\":\"M\xFCller \\ud800\"}", "LAT:ok"},
  };
  for (const std::string format : {"lines", "list"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(format + " " + c.line);
      utils::TempDir dir;
      const std::string other = R"({"id":"other"})";
      auto path = dir.Write("in.json", format == "lines" ? other + "\n" + c.line + "\n"
                                                         : "[" + other + "," + c.line + "]");
      nvlog::LogCapture logs;
      Outcome run = RunSource("file://" + path, format, "LAT:%id%", 2, true);
      std::map<std::string, std::string> stored = {
          {"LAT:other", format == "lines" ? other + "\n" : other}};
      if (c.key.empty()) {
        EXPECT_TRUE(run.error == plan::TransferError()) << run.error.Message();
        // Compacted, as every valid JSON document there is, and otherwise as read.
        std::string written = c.line;
        written.erase(std::remove(written.begin(), written.end(), ' '), written.end());
        EXPECT_EQ(run.errors_file, written);
        EXPECT_TRUE(
            logs.Contains("Key generation for document failed, field with id holds "
                          "text that is not valid UTF-8"));
      } else {
        EXPECT_TRUE(run.error.ok()) << run.error.Message();
        EXPECT_EQ(run.errors_file, "");
        stored[c.key] = format == "lines" ? c.line + "\n" : c.line;
      }
      EXPECT_EQ(run.sink->ByKey(), stored);
    }
  }
}

// The two Latin-1 names of one file are two documents: neither is stored under a key
// both would share, both are in the errors file.
TEST(JsonSourceTest, Latin1NamesDoNotCollapseIntoOneKey) {
  utils::TempDir dir;
  const std::string a = "{\"id\":\"M\xFCller\",\"v\":1}", b = "{\"id\":\"M\xF6ller\",\"v\":2}";
  auto path = dir.Write("in.json", a + "\n" + b + "\n");
  Outcome run = RunSource("file://" + path, "lines", "LAT:%id%", 1, true);
  EXPECT_TRUE(run.error == plan::TransferError()) << run.error.Message();
  EXPECT_TRUE(run.sink->ByKey().empty());
  EXPECT_EQ(run.errors_file, a + "\n" + b);
}

// A key longer than a cluster stores fails its document at once, named with its length;
// one of exactly 250 bytes is stored. Sample documents keyed by their file name too.
TEST(JsonSourceTest, KeysLongerThanAClusterStoresFailTheirDocuments) {
  utils::TempDir dir;
  const std::string k250(250, 'a'), k251(251, 'b'), k70000(70000, 'c');
  const std::string doc250 = "{\"id\":\"" + k250 + "\"}", doc251 = "{\"id\":\"" + k251 + "\"}",
                    doc70000 = "{\"id\":\"" + k70000 + "\"}";
  auto path = dir.Write("in.json", doc250 + "\n" + doc251 + "\n" + doc70000 + "\n");
  nvlog::LogCapture logs;
  Outcome run = RunSource("file://" + path, "lines", "%id%", 1, true);
  EXPECT_TRUE(run.error == plan::TransferError()) << run.error.Message();
  EXPECT_EQ(run.sink->ByKey(), (std::map<std::string, std::string>{{k250, doc250 + "\n"}}));
  EXPECT_EQ(run.errors_file, doc251 + "\n" + doc70000);
  EXPECT_TRUE(
      logs.Contains("Generated key is 251 bytes long, longer than the 250 bytes a key "
                    "may have"));
  EXPECT_TRUE(
      logs.Contains("Generated key is 70000 bytes long, longer than the 250 bytes a key "
                    "may have"));

  auto zip = dir.path().string() + "/long.zip";
  ASSERT_TRUE(WriteZip(zip, {{"s/", ""},
                             {"s/docs/", ""},
                             {"s/docs/" + k250 + ".json", "{\"a\":1}"},
                             {"s/docs/" + k251 + ".json", "{\"b\":1}"}}));
  nvlog::LogCapture sample_logs;
  Outcome sample = RunSource(zip, "sample", "", 1, true);
  EXPECT_TRUE(sample.error == plan::TransferError()) << sample.error.Message();
  EXPECT_EQ(sample.sink->ByKey(), (std::map<std::string, std::string>{{k250, "{\"a\":1}"}}));
  EXPECT_EQ(sample.errors_file, "{\"b\":1}");
  EXPECT_TRUE(sample_logs.Contains("Generated key is 251 bytes long"));
}

// A key field of any depth is refused for its kind; nothing of it is built.
TEST(JsonSourceTest, DeepKeyFieldsAreRefusedForTheirKind) {
  utils::TempDir dir;
  const size_t depth = 1000000;
  const std::string deep = "{\"id\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const std::string top = std::string(depth, '[') + std::string(depth, ']');
  auto path = dir.Write("in.json", "{\"id\":\"a\"}\n" + deep + "\n" + top + "\n");
  nvlog::LogCapture logs;
  Outcome run = RunSource("file://" + path, "lines", "%id%", 2, true);
  EXPECT_TRUE(run.error == plan::TransferError()) << run.error.Message();
  EXPECT_EQ(run.sink->ByKey(), (std::map<std::string, std::string>{{"a", "{\"id\":\"a\"}\n"}}));
  EXPECT_EQ(run.errors_file.size(), deep.size() + 1 + top.size());
  EXPECT_TRUE(logs.Contains("Unknown type to convert: array"));
  EXPECT_TRUE(logs.Contains("json: cannot unmarshal array into value of type object"));
}

TEST(JsonSampleSourceTest, ZipDocumentsViewsAndQueries) {
  utils::TempDir dir;
  auto zip = dir.path().string() + "/beer.zip";
  ASSERT_TRUE(WriteZip(
      zip, {{"beer/", ""},
            {"beer/docs/", ""},
            {"beer/docs/a.json", "{\"name\":\"x\"}"},
            {"beer/docs/b.json", "[1]"},
            {"beer/docs/c.txt", "{\"id\":3}"},
            {"beer/design_docs/", ""},
            {"beer/design_docs/v.json",
             "{\"_id\":\"_design/v\",\"language\":\"javascript\",\"views\":{\"by\":{\"map\":"
             "\"function(d){if(d.a<1&&d.b>2){emit(d.n, 10.50)}}\"}}}"},
            {"beer/design_docs/s.json",
             "{\"_id\":\"_design/s\",\"language\":\"js\",\"views\":{},\"spatial\":{\"p\":1.0}}"},
            {"beer/design_docs/indexes.json",
             "{\"statements\":[{\"statement\":\"CREATE PRIMARY INDEX\",\"args\":\"x\"},"
             "{\"statement\":\"BUILD INDEX\"}]}"}}));
  auto source = CreateJsonSource(Opened("sample", zip), "sample", "", "beer", "", 0, 0, 2);
  ASSERT_TRUE(source.ok()) << source.error().Message();

  auto settings = (*source)->BucketConfig("beer", "u1");
  ASSERT_TRUE(settings.ok());
  ASSERT_NE(*settings, nullptr);
  EXPECT_EQ((*settings)->Name, "beer");
  EXPECT_EQ((*settings)->UUID, "u1");
  EXPECT_EQ((*settings)->BucketType, "durabin");
  EXPECT_EQ((*settings)->ReplicaNumber, 1);
  EXPECT_EQ((*settings)->ThreadsNumber, 3);
  EXPECT_EQ((*settings)->EvictionPolicy, "valueOnly");
  EXPECT_EQ((*settings)->RAMQuota, 250);

  nvlog::LogCapture logs;
  auto views = (*source)->Views("beer", "u1");
  ASSERT_TRUE(views.ok()) << views.error().Message();
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].Id, "_design/v");
  EXPECT_EQ((*views)[0].Rev, "");
  // Bodies are objects; encoded as the cluster gets them, numbers keep their text.
  auto body = [](const nvjson::Value& v) {
    nvjson::EncodeOptions options;
    options.keep_number_text = true;
    auto text = nvjson::Encode(v, options);
    return text.ok() ? *text : text.error().Message();
  };
  EXPECT_TRUE((*views)[0].Views.is_object());
  EXPECT_EQ(body((*views)[0].Views),
            "{\"views\":{\"by\":{\"map\":\"function(d){if(d.a\\u003c1\\u0026\\u0026d.b\\u003e2){"
            "emit(d.n, 10.50)}}\"}}}");
  EXPECT_EQ((*views)[1].Id, "_design/s");
  EXPECT_EQ(body((*views)[1].Views),
            "{\"id\":\"_design/s\",\"language\":\"js\",\"spatial\":{\"p\":1.0}}");
  EXPECT_TRUE(logs.Contains("Reading view definitions from beer/design_docs/v.json"));

  auto queries = (*source)->Query("beer", "u1");
  ASSERT_TRUE(queries.ok());
  ASSERT_EQ(queries->size(), 2u);
  EXPECT_EQ((*queries)[0].Statement, "CREATE PRIMARY INDEX");
  EXPECT_EQ((*queries)[0].Args, "x");
  EXPECT_EQ((*queries)[1].Statement, "BUILD INDEX");
  EXPECT_TRUE(logs.Contains("Reading index definitions from beer/design_docs/indexes.json"));

  auto sink = std::make_shared<RecordingCallbacks>();
  utils::Error e = (*source)->Data("beer", "u1", {}, sink);
  // b.json is an array, not an object: it fails on its loader.
  EXPECT_TRUE(e == plan::TransferError());
  EXPECT_EQ(sink->ByKey(), (std::map<std::string, std::string>{{"a", "{\"name\":\"x\"}"},
                                                               {"c.txt", "{\"id\":3}"}}));
  EXPECT_TRUE((*source)->ClusterComplete().ok());
}

TEST(JsonSampleSourceTest, FolderWithKeyExpression) {
  utils::TempDir dir;
  dir.Write("set/docs/a.json", "{\"id\":\"one\"}");
  dir.Write("set/docs/b.json", "{\"id\":\"two\"}");
  Outcome run = RunSource(dir.path().string() + "/set", "sample", "k::%id%", 1, false);
  EXPECT_TRUE(run.error.ok());
  EXPECT_EQ(run.sink->ByKey(),
            (std::map<std::string, std::string>{{"k::one", "{\"id\":\"one\"}"},
                                                {"k::two", "{\"id\":\"two\"}"}}));
}

TEST(JsonSampleSourceTest, BadDesignDocumentFailsViews) {
  utils::TempDir dir;
  dir.Write("set/design_docs/v.json", "{\"_id\": 5}");
  dir.Write("set/design_docs/indexes.json", "{\"statements\": {}}");
  auto source = CreateJsonSource(Opened("sample", dir.path().string() + "/set"), "sample", "", "b",
                                 "", 0, 0, 1);
  ASSERT_TRUE(source.ok());
  nvlog::LogCapture logs;
  EXPECT_FALSE((*source)->Views("b", "").ok());
  EXPECT_FALSE((*source)->Query("b", "").ok());
  // Only design documents: there are no documents to load.
  auto sink = std::make_shared<RecordingCallbacks>();
  EXPECT_TRUE((*source)->Data("b", "", {}, sink).ok());
  EXPECT_TRUE(sink->Mutations().empty());
}

}  // namespace
}  // namespace backup::jsondata
