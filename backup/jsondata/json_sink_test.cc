/*
 * Tests JsonSink through the order of calls an export's plan makes. ExportDocs runs Drive over a
 * temporary file and returns Close's result together with the file. The cases cover list and lines
 * framing, key fields, skipped values that are not objects, refused format names, file modes,
 * files that cannot be created, write failures, read-ahead shares, concurrent writers and lists
 * that are never finished.
 */
#include "backup/jsondata/json_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "backup/jsondata/json_list_callbacks.h"
#include "backup/jsondata/line_file_writer.h"
#include "backup/jsondata/reader.h"
#include "backup/plan/errors.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/flush_on_exit.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/temp_dir_for_test.h"
#include "nvjson/parser.h"
#include "nvlog/log_capture_for_test.h"

namespace backup::jsondata {
namespace {

namespace fs = std::filesystem;

using Docs = std::vector<std::pair<std::string, std::string>>;

using utils::ReadAll;

// Drives a sink the way an export's plan does: the definition steps first
// (which the sink ignores), the range step, then the documents through the
// sink's callbacks, Close, and the cluster-complete step, which only a data
// step that succeeded reaches. Returns Close's result.
utils::Error Drive(plan::Sink& sink, const Docs& docs) {
  const std::string bucket = "b", uuid = "u";
  EXPECT_FALSE(sink.Restrictions(bucket, uuid, std::make_shared<value::Restrictions>()));
  EXPECT_FALSE(sink.BucketConfig(bucket, uuid, true, std::make_shared<value::BucketSettings>()));
  std::vector<value::DDoc> ddocs(1);
  EXPECT_FALSE(sink.Views(bucket, uuid, ddocs));
  EXPECT_FALSE(sink.Query(bucket, uuid, std::vector<value::ZQLQuery>(1)));
  EXPECT_FALSE(sink.FullText(bucket, uuid, std::vector<value::FullTextIndex>(1)));
  value::DataRanges ranges;
  // A range for vbucket 7 only; GetDataRange must hand back the same shared pointer.
  ranges[7] = std::make_shared<value::VBDataRange>();
  EXPECT_FALSE(sink.DataRange(bucket, uuid, ranges));
  auto got = sink.GetDataRange(bucket, uuid);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(7), ranges[7]);
  auto cb = sink.GetDataCallbacks(bucket, uuid);
  EXPECT_TRUE(cb.ok());
  // Snapshot markers and failover logs must succeed and add nothing to the file, as the expected
  // outputs show.
  EXPECT_FALSE((*cb)->SnapshotMarker(0, 10, 7));
  EXPECT_FALSE((*cb)->PersistFailoverLog(7, value::FailoverLog()));
  for (const auto& [key, value] : docs) {
    // Only key and value reach the file; the other arguments leave no mark in any expected output.
    EXPECT_FALSE((*cb)->Mutation(1, 2, 3, 0x02000006, 0, 0, 1, 7, key, value, {}));
    // Deleted and expired documents leave no trace.
    EXPECT_FALSE((*cb)->Deletion(1, 2, 3, 0, 0, 0, 7, key, value));
    EXPECT_FALSE((*cb)->Expiration(1, 2, 3, 0, 0, 0, 7, key, value));
  }
  utils::Error closed = (*cb)->Close();
  // A failed Close leaves complete() false, so the list gets no "]".
  if (!closed) {
    EXPECT_FALSE(sink.ClusterComplete());
  }
  return closed;
}

// Close's error, empty on success, and the file's whole contents.
struct Export {
  utils::Error closed;
  std::string file;
};

// A sink that cannot be created fails the expectation and yields an empty Export.
Export ExportDocs(const std::string& format, const std::string& include_key, const Docs& docs) {
  utils::TempDir dir;
  auto path = (dir.path() / "out.json").string();
  auto sink = CreateJsonSink(path, format, include_key);
  EXPECT_TRUE(sink.ok()) << (sink.ok() ? "" : sink.error().Message());
  if (!sink.ok()) return {};
  Export e;
  e.closed = Drive(**sink, docs);
  // Every case here closes cleanly, so the finish step must have run.
  EXPECT_TRUE((*sink)->complete());
  e.file = ReadAll(path);
  return e;
}

// List framing: values joined by a comma and a line feed inside brackets; without a key field each
// value is copied byte for byte, its own whitespace and line feeds included.
TEST(JsonSinkTest, ListFiles) {
  struct Case {
    const char* name;
    std::string include_key;
    Docs docs;
    std::string file;
  } cases[] = {
      {"no documents", "", {}, "[]"},
      {"one", "", {{"k", "{\"a\":1}"}}, "[{\"a\":1}]"},
      {"two, as stored",
       "",
       {{"k1", "{ \"b\" : 1,\n  \"a\": [1, 2] }\n"}, {"k2", "{}"}},
       "[{ \"b\" : 1,\n  \"a\": [1, 2] }\n,\n{}]"},
      {"null kept without a key field",
       "",
       {{"k1", "null"}, {"k2", "{\"x\":true}"}},
       "[null,\n{\"x\":true}]"},
      {"key added, fields sorted, escaped",
       "id",
       {{"k1", "{\"b\": 1, \"a\": \"<&>\"}"}, {"k<2>", "{}"}},
       "[{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1,\"id\":\"k1\"},\n{\"id\":\"k\\u003c2\\u003e\"}]"},
      {"key replaces a field of that name",
       "id",
       {{"k1", "{\"id\": 5, \"z\": 0}"}},
       "[{\"id\":\"k1\",\"z\":0}]"},
      // Two distinct ids beyond 2^53 stay distinct after re-encoding.
      {"big integers keep their value",
       "key",
       {{"a", "{\"n\": 9007199254740993}"}, {"b", "{\"n\": 9007199254740992}"}},
       "[{\"key\":\"a\",\"n\":9007199254740993},\n{\"key\":\"b\",\"n\":9007199254740992}]"},
  };
  // Each case gets its own temporary file and sink.
  for (const auto& c : cases) {
    Export e = ExportDocs("list", c.include_key, c.docs);
    EXPECT_FALSE(e.closed) << c.name;
    EXPECT_EQ(e.file, c.file) << c.name;
  }
}

// Lines framing compacts even without a key field, dropping whitespace and the trailing line feed
// but keeping field order.
TEST(JsonSinkTest, LinesFilesAreCompacted) {
  Export e = ExportDocs("lines", "", {{"k1", "{ \"b\" : 1,\n  \"a\": [1, 2] }\n"}, {"k2", "{}"}});
  EXPECT_FALSE(e.closed);
  EXPECT_EQ(e.file, "{\"b\":1,\"a\":[1,2]}\n{}");
  // An empty lines export has no brackets and no line feed.
  EXPECT_EQ(ExportDocs("lines", "", {}).file, "");
  // With a key field, the stored id is replaced by the key and sorted ahead of z.
  EXPECT_EQ(ExportDocs("lines", "id", {{"k", "{\"z\": 1, \"id\": 2}"}}).file,
            "{\"id\":\"k\",\"z\":1}");
}

// Six kinds of value that are not objects, each skipped with the same warning in both formats and
// with or without a key field; only ok reaches the file.
TEST(JsonSinkTest, ValuesThatAreNotObjectsAreSkippedWithAWarning) {
  for (const char* format : {"list", "lines"}) {
    for (const std::string include_key : {"", "id"}) {
      nvlog::LogCapture logs;
      Export e = ExportDocs(format, include_key,
                            {{"bin", std::string("\x00\x01\xff", 3)},
                             {"arr", "[{\"a\":1}]"},
                             {"str", "\"text\""},
                             {"num", "42"},
                             {"bool", "true"},
                             {"half", "{\"a\":"},
                             {"ok", "{\"a\":1}"}});
      EXPECT_FALSE(e.closed) << format;
      // With a key field the object is re-encoded and id sorts after a.
      std::string doc = include_key.empty() ? "{\"a\":1}" : "{\"a\":1,\"id\":\"ok\"}";
      EXPECT_EQ(e.file, std::string(format) == "list" ? "[" + doc + "]" : doc) << format;
      for (const char* key : {"bin", "arr", "str", "num", "bool", "half"}) {
        EXPECT_TRUE(
            logs.Contains(std::string("Value of key `") + key + "` is not valid json, skipping"))
            << format << " " << key;
      }
      // The written document logs nothing.
      EXPECT_FALSE(logs.Contains("Value of key `ok`"));
    }
  }
  // Null is kept without a key field but skipped with a warning once the key must be added to it.
  nvlog::LogCapture logs;
  EXPECT_EQ(ExportDocs("list", "id", {{"nul", "null"}}).file, "[]");
  EXPECT_TRUE(logs.Contains("Value of key `nul` is not valid json, skipping"));
}

TEST(JsonSinkTest, UnknownFormatsAreRefusedBeforeTheFileIsTouched) {
  utils::TempDir dir;
  const std::string existing = dir.Write("existing.json", "keep me");
  // Names match exactly, so a different case, an empty name and a trailing space are all refused.
  for (const std::string format : {"LIST", "Lines", "sample", "", "list "}) {
    for (const std::string& path : {(dir.path() / "new.json").string(), existing}) {
      auto sink = CreateJsonSink(path, format, "");
      ASSERT_FALSE(sink.ok()) << format;
      // The error is an InvalidJsonFormatError, and its message puts the "Input JSON is invalid, "
      // prefix before CreateJsonSink's text.
      ASSERT_NE(sink.error().As<InvalidJsonFormatError>(), nullptr);
      EXPECT_EQ(sink.error().Message(),
                "Input JSON is invalid, `" + format + "` is not a valid format type");
      EXPECT_EQ(CheckJsonSinkFormat(format).Message(), sink.error().Message());
    }
  }
  // Neither path was touched: no new file exists and the old one keeps its contents.
  EXPECT_FALSE(fs::exists(dir.path() / "new.json"));
  EXPECT_EQ(ReadAll(existing), "keep me");
  EXPECT_FALSE(CheckJsonSinkFormat("list"));
  EXPECT_FALSE(CheckJsonSinkFormat("lines"));
}

// A created output file gets mode 0660 less the umask; an existing one, named
// directly or through a symbolic link, is truncated and keeps its mode.
TEST(JsonSinkTest, OutputFileIsCreatedWithMode0660LessTheUmaskOrTruncated) {
  // A umask of 0077 strips group and others, so a created file's 0660 becomes 0600.
  mode_t old_mask = ::umask(0077);
  for (const char* format : {"list", "lines"}) {
    utils::TempDir dir;
    const std::string fresh = (dir.path() / "fresh.json").string();
    const std::string old = dir.Write("old.json", "previous contents, much longer than the new");
    // The existing file is set to 0604 so that keeping its mode shows in the check below.
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const std::string link = (dir.path() / "link.json").string();
    // Writing through the link must truncate and rewrite the target; stat follows the link, so the
    // link path reports the target's mode.
    fs::create_symlink(old, link);
    for (const std::string& path : {fresh, old, link}) {
      auto sink = CreateJsonSink(path, format, "");
      ASSERT_TRUE(sink.ok()) << format;
      EXPECT_FALSE(Drive(**sink, {{"k", "{}"}}));
      // The old contents were longer than the new, so an exact match shows the file was truncated.
      EXPECT_EQ(ReadAll(path), std::string(format) == "list" ? "[{}]" : "{}") << format;
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, path == fresh ? 0600u : 0604u) << format << " " << path;
    }
  }
  ::umask(old_mask);
}

// A missing parent directory fails creation in both formats, with the system's text after "open
// <path>: ".
TEST(JsonSinkTest, FileThatCannotBeCreated) {
  utils::TempDir dir;
  const std::string path = (dir.path() / "no" / "such" / "out.json").string();
  for (const char* format : {"list", "lines"}) {
    auto sink = CreateJsonSink(path, format, "");
    ASSERT_FALSE(sink.ok());
    EXPECT_EQ(sink.error().Message(), "open " + path + ": No such file or directory");
  }
}

TEST(JsonSinkTest, WriteFailuresFailTheClose) {
  // /dev/full opens, but every write to it fails for lack of space, so the failure shows only once
  // the values are written out at Close.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* format : {"list", "lines"}) {
    nvlog::LogCapture logs;
    auto sink = CreateJsonSink("/dev/full", format, "");
    ASSERT_TRUE(sink.ok()) << format;
    utils::Error closed = Drive(**sink, {{"a", "{\"a\":1}"}, {"b", "{\"b\":2}"}});
    // Close reports a DiskWriteError whose message carries the write error, which is also logged.
    EXPECT_TRUE(closed.Is(DiskWriteError())) << format;
    EXPECT_EQ(closed.Message(),
              "Errors occurred while writting export data to disk, see logs for details: write "
              "/dev/full: no space left on device");
    EXPECT_TRUE(logs.Contains("write /dev/full: no space left on device")) << format;
  }
  // A device keeps its own mode: only regular files are given 0660.
  struct stat st;
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0660u);
}

// A document's read-ahead share goes back exactly once whatever becomes of the document:
// written (a large value's buffer is then kept for reuse), skipped as it arrives (not an
// object; null with a key field), or written out by the flush on exit of an interrupted run.
TEST(JsonSinkTest, ADocumentsShareGoesBackOnceWhateverBecomesOfIt) {
  nvlog::LogCapture logs;
  struct Case {
    const char* format;
    const char* include_key;
    std::string value;
    bool written;
  };
  // 2 << 20 gives 2 MiB of padding, enough for its buffer to be kept in the spares after writing.
  const std::string large = "{\"p\":\"" + std::string(2 << 20, 'p') + "\"}";
  // Written values in both formats and a large one, then two that are skipped: an array in lines
  // framing, and null in list framing with a key field.
  const std::vector<Case> cases = {{"lines", "", "{\"a\": 1}", true},
                                   {"list", "id", "{\"a\": 1}", true},
                                   {"lines", "", large, true},
                                   {"lines", "", "[1]", false},
                                   {"list", "id", "null", false}};
  for (const Case& c : cases) {
    for (bool interrupted : {false, true}) {
      SCOPED_TRACE(std::string(c.format) + " " + c.value.substr(0, 10) +
                   (interrupted ? " interrupted" : ""));
      utils::TempDir dir;
      const std::string path = (dir.path() / "out").string();
      // 64 MiB leaves room for every TryTake of the value's size plus 100.
      const utils::ReadAhead read_ahead = utils::ReadAhead::WithCapacity(64 << 20);
      auto sink = CreateJsonSink(path, c.format, c.include_key, read_ahead);
      ASSERT_TRUE(sink.ok());
      auto cb = (*sink)->GetDataCallbacks("b", "u");
      ASSERT_TRUE(cb.ok());
      const std::size_t share = c.value.size() + 100;
      EXPECT_FALSE((*cb)->Mutation(1, 2, 3, 0x02000006, 0, 0, 1, 7, "k", c.value,
                                   read_ahead.budget->TryTake(share)));
      // A skipped value gives its share back within Mutation itself.
      if (!c.written) {
        EXPECT_EQ(read_ahead.budget->Held(), 0u);
      }
      // The flush on exit writes out what is queued and returns its share before Close is called.
      if (interrupted) {
        utils::FlushOnExit::FlushAll(std::chrono::steady_clock::now() + utils::kTestPatience);
        EXPECT_EQ(read_ahead.budget->Held(), 0u);
      }
      // Close still succeeds after a flush, and nothing is held afterwards.
      EXPECT_FALSE((*cb)->Close());
      EXPECT_EQ(read_ahead.budget->Held(), 0u);
      // A skipped value leaves a lines file empty, while a list file still holds its opening "[".
      EXPECT_EQ(ReadAll(path).empty(), !c.written && std::string(c.format) == "lines");
      // Only the 2 MiB value leaves a buffer in the spares.
      EXPECT_EQ(read_ahead.spares->KeptBytes() != 0, c.value.size() == large.size());
    }
  }
}

// Four threads of 3000 values each send 12000 values, more than the queue's 5000, so Mutation must
// wait for room and then carry on.
TEST(JsonListCallbacksTest, ManyWritersAndMoreValuesThanTheQueueHolds) {
  utils::TempDir dir;
  const std::string path = (dir.path() / "out.json").string();
  auto cb = CreateJsonListCallbacks(path, "k");
  ASSERT_TRUE(cb.ok());
  constexpr int kThreads = 4, kPerThread = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        // The vbucket argument is the thread number, and each key is the thread number and the
        // index joined by a colon.
        EXPECT_FALSE((*cb)->Mutation(0, 0, 0, 0, 0, 0, 0, static_cast<uint16_t>(t), key,
                                     "{\"i\":" + std::to_string(i) + "}", {}));
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_FALSE((*cb)->Close());
  // Finish after Close completes the array, so the file must parse.
  ASSERT_FALSE((*cb)->Finish());
  // One JSON array holding every document once; each writer's in its order.
  std::string file = ReadAll(path);
  nvjson::Value array;
  ASSERT_FALSE(nvjson::Parse(file, &array));
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.as_array().size(), size_t{kThreads * kPerThread});
  std::set<std::string> keys;
  std::vector<int> next(kThreads, 0);
  for (const auto& v : array.as_array()) {
    // Each element has its key in field k, the key field these callbacks were created with.
    const std::string& key = v.as_object().Find("k")->as_string();
    keys.insert(key);
    // Thread numbers are single digits, so the first character gives the thread back.
    int t = key[0] - '0';
    EXPECT_EQ(key, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
  // The set shows no key was written twice.
  EXPECT_EQ(keys.size(), size_t{kThreads * kPerThread});
}

TEST(JsonListCallbacksTest, CloseEndsTheStream) {
  utils::TempDir dir;
  const std::string path = (dir.path() / "out.json").string();
  auto cb = CreateJsonListCallbacks(path, "");
  ASSERT_TRUE(cb.ok());
  // After Close, both Mutation and Close give SinkClosedError and change nothing.
  EXPECT_FALSE((*cb)->Mutation(0, 0, 0, 0, 0, 0, 0, 0, "a", "{}", {}));
  EXPECT_FALSE((*cb)->Close());
  EXPECT_TRUE((*cb)->Mutation(0, 0, 0, 0, 0, 0, 0, 0, "b", "{}", {}) == plan::SinkClosedError());
  EXPECT_TRUE((*cb)->Close() == plan::SinkClosedError());
  // Written out, but not yet whole: the export may still fail.
  EXPECT_EQ(ReadAll(path), "[{}");
  // Finish adds only the closing bracket.
  EXPECT_FALSE((*cb)->Finish());
  EXPECT_EQ(ReadAll(path), "[{}]");
}

// A list that its export never finishes (the export failed after the data
// step, or the writer was dropped) gets no "]": it does not read as whole.
TEST(JsonListCallbacksTest, AListNotFinishedIsNotClosed) {
  utils::TempDir dir;
  const std::string path = (dir.path() / "out.json").string();
  // Runs twice on the same path: once with the callbacks dropped without Close, once closed but
  // never finished; each run truncates the file anew.
  for (bool closed : {false, true}) {
    {
      auto cb = CreateJsonListCallbacks(path, "");
      ASSERT_TRUE(cb.ok());
      EXPECT_FALSE((*cb)->Mutation(0, 0, 0, 0, 0, 0, 0, 0, "a", "{\"a\":1}", {}));
      if (closed) {
        EXPECT_FALSE((*cb)->Close());
      }
    }
    // Either way the queued value reaches the file when the callbacks are destroyed, but no "]"
    // does.
    EXPECT_EQ(ReadAll(path), "[{\"a\":1}") << closed;
  }
}

}  // namespace
}  // namespace backup::jsondata
