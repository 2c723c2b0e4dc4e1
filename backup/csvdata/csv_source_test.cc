#include "backup/csvdata/csv_source.h"

#include <gtest/gtest.h>

#include "backup/plan/errors.h"
#include "backup/plan/recording_callbacks_for_test.h"
#include "backup/utils/fifo_feeder_for_test.h"
#include "backup/utils/temp_dir_for_test.h"
#include "backup/utils/vbucket.h"
#include "nvjson/encoder.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::csvdata {
namespace {

using nvlog::LogCapture;
using plan::RecordingCallbacks;
using utils::TempDir;
using Docs = std::map<std::string, std::string>;

// The file at the dataset address `uri`, opened as a run opens it; nullptr
// (and a failure) when it cannot be.
std::unique_ptr<jsondata::Dataset> Opened(const std::string& uri) {
  auto dataset = jsondata::Dataset::OpenFile(uri);
  EXPECT_TRUE(dataset.ok()) << uri << ": " << dataset.error().Message();
  return dataset.ok() ? std::move(*dataset) : nullptr;
}

struct Outcome {
  utils::Error error;
  std::shared_ptr<RecordingCallbacks> sink = std::make_shared<RecordingCallbacks>();
};

Outcome RunCsv(const std::string& content, const std::string& key_expr, CsvOptions options,
               size_t buffer = 4096) {
  TempDir dir;
  auto path = dir.Write("in.csv", content);
  options.buffer_size = buffer;
  auto source = CreateCsvSource(Opened("file://" + path), key_expr, "b", options);
  EXPECT_TRUE(source.ok());
  Outcome run;
  run.error = (*source)->Data("b", "", {}, run.sink);
  EXPECT_EQ(run.sink->Closes(), 1);
  EXPECT_FALSE(run.sink->DocumentAfterClose());
  return run;
}

TEST(CsvSourceTest, InferredAndTextFields) {
  const std::string csv = "id,n,z,e,t,w,x\nk1,42,007,4.5e3,T,yes,\nk2,-42,0,1e400,true,a b,\n";
  CsvOptions infer;
  infer.infer_types = true;
  Outcome a = RunCsv(csv, "%id%", infer);
  EXPECT_TRUE(a.error.ok()) << a.error.Message();
  EXPECT_EQ(
      a.sink->ByKey(),
      (Docs{
          {"k1", "{\"e\":4500,\"id\":\"k1\",\"n\":42,\"t\":true,\"w\":\"yes\",\"x\":\"\",\"z\":7}"},
          {"k2",
           "{\"e\":\"1e400\",\"id\":\"k2\",\"n\":-42,\"t\":true,\"w\":\"a "
           "b\",\"x\":\"\",\"z\":0}"}}));
  infer.omit_empty = true;
  Outcome b = RunCsv(csv, "%id%", infer);
  EXPECT_EQ(b.sink->ByKey()["k1"],
            "{\"e\":4500,\"id\":\"k1\",\"n\":42,\"t\":true,\"w\":\"yes\",\"z\":7}");
  Outcome c = RunCsv(csv, "%id%", CsvOptions{});
  EXPECT_EQ(c.sink->ByKey()["k1"],
            "{\"e\":\"4.5e3\",\"id\":\"k1\",\"n\":\"42\",\"t\":\"T\",\"w\":\"yes\",\"x\":\"\","
            "\"z\":\"007\"}");
  for (const auto& d : c.sink->Mutations()) {
    EXPECT_EQ(d.vbid, utils::GetVBucketId(d.key));
    EXPECT_EQ(d.flags, 0x02000006u);
  }
}

// Cells that spell NaN or an infinity are no numbers JSON can hold: they stay text,
// and their rows load like any other.
TEST(CsvSourceTest, NonFiniteSpellingsStayText) {
  CsvOptions infer;
  infer.infer_types = true;
  LogCapture logs;
  Outcome run = RunCsv("id,v\na,inf\nb,nan\nNan,-Infinity\nc,1\n", "%id%", infer);
  EXPECT_TRUE(run.error.ok());
  EXPECT_EQ(run.sink->ByKey(), (Docs{{"a", "{\"id\":\"a\",\"v\":\"inf\"}"},
                                     {"b", "{\"id\":\"b\",\"v\":\"nan\"}"},
                                     {"Nan", "{\"id\":\"Nan\",\"v\":\"-Infinity\"}"},
                                     {"c", "{\"id\":\"c\",\"v\":1}"}}));
  EXPECT_FALSE(logs.Contains("Error marshaling document: "));
}

TEST(CsvSourceTest, WrongFieldCountIsOnlyAWarning) {
  LogCapture logs;
  Outcome run = RunCsv("a,b,c\n1,2,3,4\n5,6,7\n", "%a%", CsvOptions{});
  EXPECT_TRUE(run.error.ok());
  EXPECT_EQ(run.sink->ByKey(), (Docs{{"5", "{\"a\":\"5\",\"b\":\"6\",\"c\":\"7\"}"}}));
  EXPECT_TRUE(logs.Contains("Invalid number of fields on line 2: Expected 3, got 4"));
}

// A row longer than the document limit is passed over: the rows around it
// load, the log names it, and the run fails at the end; one among the skipped
// rows is no failure. It counts as a row for the line numbers.
TEST(CsvSourceTest, RowOverTheLimitFailsTheRunAfterTheRest) {
  CsvOptions o;
  o.limits = {16, 1000};
  const std::string csv = "k,v\n1,a\n2,\"" + std::string(20, 'b') + "\"\n3,c,x\n4,d\n";
  {
    LogCapture logs;
    Outcome run = RunCsv(csv, "%k%", o, 3);
    EXPECT_TRUE(run.error == plan::TransferError()) << run.error.Message();
    EXPECT_EQ(run.sink->ByKey(),
              (Docs{{"1", "{\"k\":\"1\",\"v\":\"a\"}"}, {"4", "{\"k\":\"4\",\"v\":\"d\"}"}}));
    EXPECT_TRUE(logs.Contains(
        "record on line 3 is too large to be a document: 25 bytes, the limit is 16 bytes"));
    EXPECT_TRUE(logs.Contains("Invalid number of fields on line 4: Expected 2, got 3"));
  }
  o.skip_rows = 2;
  Outcome skipped = RunCsv(csv, "%k%", o);
  EXPECT_TRUE(skipped.error.ok()) << skipped.error.Message();
  EXPECT_EQ(skipped.sink->ByKey(), (Docs{{"4", "{\"k\":\"4\",\"v\":\"d\"}"}}));
}

TEST(CsvSourceTest, LineNumbersCountRecordsNotPhysicalLines) {
  LogCapture logs;
  Outcome run = RunCsv("a,b\n\"x\ny\",1\n\n1,2,3\n", "%a%", CsvOptions{});
  EXPECT_TRUE(logs.Contains("Invalid number of fields on line 3: Expected 2, got 3"));
  EXPECT_EQ(run.sink->ByKey(), (Docs{{"x\ny", "{\"a\":\"x\\ny\",\"b\":\"1\"}"}}));
}

TEST(CsvSourceTest, SkipAndLimit) {
  LogCapture logs;
  CsvOptions o;
  o.skip_rows = 2;
  o.limit_rows = 3;
  Outcome run = RunCsv("k\n1\n2,extra\n3\n4,x\n5\n6\n", "%k%", o, 2);
  EXPECT_TRUE(run.error.ok());
  EXPECT_EQ(run.sink->ByKey(), (Docs{{"3", "{\"k\":\"3\"}"}, {"5", "{\"k\":\"5\"}"}}));
  EXPECT_TRUE(logs.Contains("Stopping dataset read because limit of 3 rows reached"));
  EXPECT_TRUE(logs.Contains("Invalid number of fields on line 5: Expected 1, got 2"));
  EXPECT_FALSE(logs.Contains("line 3"));

  CsvOptions huge;
  huge.skip_rows = UINT64_MAX;
  huge.limit_rows = 1;
  Outcome none = RunCsv("k\n1\n2\n", "%k%", huge);
  EXPECT_TRUE(none.error.ok());
  EXPECT_TRUE(none.sink->Mutations().empty());
}

TEST(CsvSourceTest, HeaderOnlyAndEmptyFile) {
  Outcome header_only = RunCsv("a,b\n", "%a%", CsvOptions{});
  EXPECT_TRUE(header_only.error.ok());
  EXPECT_TRUE(header_only.sink->Mutations().empty());
  Outcome empty = RunCsv("", "%a%", CsvOptions{});
  EXPECT_EQ(empty.error.Message(), "EOF");
}

TEST(CsvSourceTest, TabSeparatorAndDuplicateHeaders) {
  CsvOptions o;
  o.field_separator = '\t';
  Outcome run = RunCsv("id\tv\tv\nk\t1\t2\n", "%id%", o);
  EXPECT_EQ(run.sink->ByKey(), (Docs{{"k", "{\"id\":\"k\",\"v\":\"2\"}"}}));
}

TEST(CsvSourceTest, KeyFailuresAreLoggedWithTheDocument) {
  LogCapture logs;
  Outcome run = RunCsv("a,b\n,<x>\n1,2\n", "%a%", CsvOptions{});
  EXPECT_TRUE(run.error == plan::TransferError());
  EXPECT_EQ(run.sink->ByKey().size(), 1u);
  EXPECT_TRUE(
      logs.Contains("Unable to generate key for document{\"a\":\"\",\"b\":\"\\u003cx\\u003e\"}"));
}

TEST(CsvSourceTest, MalformedRowEndsTheStepAfterJoiningLoaders) {
  Outcome run = RunCsv("a\n1\n2\nx\"y\n3\n", "%a%", CsvOptions{});
  EXPECT_EQ(run.error.Message(), "parse error on line 4, column 2: bare \" in non-quoted-field");
  EXPECT_EQ(run.sink->ByKey().size(), 2u);
}

// The file opened for the run is read once: a second data step fails, and
// still closes its callbacks. The address's own errors are the opening's
// (jsondata::Dataset).
TEST(CsvSourceTest, OpenErrors) {
  CsvOptions o;
  TempDir dir;
  const std::string uri = "file://" + dir.Write("in.csv", "a\n1\n");
  auto source = CreateCsvSource(Opened(uri), "%a%", "b", o);
  ASSERT_TRUE(source.ok());
  auto sink = std::make_shared<RecordingCallbacks>();
  EXPECT_FALSE((*source)->Data("b", "", {}, sink));
  EXPECT_EQ(sink->Closes(), 1);
  auto again = std::make_shared<RecordingCallbacks>();
  EXPECT_EQ((*source)->Data("b", "", {}, again), jsondata::DatasetReadError());
  EXPECT_EQ(again->Closes(), 1);
  auto bad_key = CreateCsvSource(Opened(uri), "", "b", o);
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().Message(), "Key generator contains an empty expression");
}

// Rows are handed over in batches and the file is read through a buffer: with
// tiny ones, quoted line feeds, CRLFs and doubled quotes cross every edge, and
// skip and limit end inside a batch; every row still loads once, whole, and the
// warnings name the same lines.
TEST(CsvSourceTest, RowsCrossBufferAndBatchEdges) {
  const std::string csv =
      "id,v\r\n"
      "a,\"x\r\ny\"\r\n"
      "b,\"he said \"\"hi\"\"\"\n"
      "\n"
      "c,plain\r\n"
      "d,\"multi\n\nline\",extra\n"
      "e,last";
  // The data rows in order; an empty document marks the row of the wrong width.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a", "{\"id\":\"a\",\"v\":\"x\\ny\"}"}, {"b", "{\"id\":\"b\",\"v\":\"he said \\\"hi\\\"\"}"},
      {"c", "{\"id\":\"c\",\"v\":\"plain\"}"}, {"d", ""},
      {"e", "{\"id\":\"e\",\"v\":\"last\"}"},
  };
  for (uint64_t skip : {0, 1, 2, 3, 4, 6}) {
    for (uint64_t limit : {0, 1, 2, 3, 6}) {
      Docs want;
      bool warned = false;
      size_t end = limit == 0 ? rows.size() : std::min<size_t>(skip + limit, rows.size());
      for (size_t i = skip; i < end; ++i) {
        if (rows[i].second.empty()) {
          warned = true;
        } else {
          want[rows[i].first] = rows[i].second;
        }
      }
      for (size_t batch : {1, 2, 500}) {
        for (size_t buffer : {1, 3, 4096}) {
          LogCapture logs;
          CsvOptions o;
          o.skip_rows = skip;
          o.limit_rows = limit;
          o.batch_rows = batch;
          o.threads = 3;
          Outcome run = RunCsv(csv, "%id%", o, buffer);
          std::string where = "skip " + std::to_string(skip) + " limit " + std::to_string(limit) +
                              " batch " + std::to_string(batch) + " buffer " +
                              std::to_string(buffer);
          ASSERT_TRUE(run.error.ok()) << where << ": " << run.error.Message();
          ASSERT_EQ(run.sink->ByKey(), want) << where;
          ASSERT_EQ(run.sink->Mutations().size(), want.size()) << where;
          ASSERT_EQ(logs.Contains("Invalid number of fields on line 5: Expected 2, got 3"), warned)
              << where;
        }
      }
    }
  }
}

// A malformed row ends the read; the rows before it, in the batch not yet
// handed over as in those before, are still loaded, and none after it.
TEST(CsvSourceTest, RowsBeforeAMalformedOneLoadWhateverTheBatch) {
  for (size_t batch : {1, 2, 500}) {
    CsvOptions o;
    o.batch_rows = batch;
    o.threads = 2;
    Outcome run = RunCsv("a\n1\n2\n3\nx\"y\n4\n", "%a%", o, 2);
    EXPECT_EQ(run.error.Message(), "parse error on line 5, column 2: bare \" in non-quoted-field");
    EXPECT_EQ(run.sink->ByKey(),
              (Docs{{"1", "{\"a\":\"1\"}"}, {"2", "{\"a\":\"2\"}"}, {"3", "{\"a\":\"3\"}"}}))
        << batch;
  }
}

TEST(CsvSourceTest, ManyRowsManyThreads) {
  std::string csv = "id,n\n";
  const int n = 25000;
  for (int i = 0; i < n; ++i) csv += "k" + std::to_string(i) + "," + std::to_string(i) + "\r\n";
  for (int threads : {0, 1, 4}) {
    CsvOptions o;
    o.threads = threads;
    o.infer_types = true;
    Outcome run = RunCsv(csv, "%id%", o);
    EXPECT_TRUE(run.error.ok());
    auto docs = run.sink->ByKey();
    ASSERT_EQ(docs.size(), static_cast<size_t>(n));
    EXPECT_EQ(docs["k123"], "{\"id\":\"k123\",\"n\":123}");
  }
}

// Once the sink has given up (its writers could not reach the cluster, so it refuses every
// further document as closed), the source stops: fed through a FIFO far more rows than it
// can hold, it reads a bounded amount past the give-up, hands nothing more on (but each
// loader's row that met the refusal), logs nothing for the rows it did not hand on, and
// fails with the sink's close error.
TEST(CsvSourceTest, ReadingStopsOnceTheSinkGaveUp) {
  constexpr size_t kTaken = 100;  // rows the sink takes before it gives up
  constexpr uint64_t kRows = 400000;
  TempDir dir;
  const std::string fifo = (dir.path() / "in.csv").string();
  utils::FifoFeeder feeder(fifo, "id,v\n", "a,1\n", kRows, utils::FifoFeeder::AtEnd::kEndOfInput);
  ASSERT_TRUE(feeder.ok());
  auto sink = std::make_shared<RecordingCallbacks>();
  sink->AnswerAfter(RecordingCallbacks::Op::kMutation, kTaken, plan::SinkClosedError());
  const utils::Error gave_up = utils::NewError("the writers gave up");
  sink->Answer(RecordingCallbacks::Op::kClose, gave_up);
  CsvOptions o;
  o.threads = 2;
  auto source = CreateCsvSource(Opened("file://" + fifo), "%id%", "b", o);
  ASSERT_TRUE(source.ok());
  LogCapture logs;
  utils::Error result = (*source)->Data("b", "", {}, sink);
  EXPECT_TRUE(result == gave_up) << result.Message();
  // What the reader took past the give-up is bounded by its queue, the loaders'
  // batches and the FIFO: far less than the input.
  EXPECT_LT(feeder.bodies(), kRows / 4);
  EXPECT_LE(sink->Mutations().size(), kTaken + 2);
  EXPECT_EQ(sink->Closes(), 1);
  EXPECT_EQ(logs.All(), "");
}

}  // namespace
}  // namespace backup::csvdata
