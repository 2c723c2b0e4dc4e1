/*
 * Tests NorvelleToJsonTransferable against a FakeSource, which is passed in through the factory
 * argument, and writes into a temporary folder. The fixture's Build records the settings the
 * factory received, counts its calls and can make it fail. Each test can then check what the job
 * passed on and how far it got before an error. The tests cover both output formats, the source
 * settings, checks that leave an old file as it was and create no new one, the mode of a created
 * file, and a failed write.
 */
#include "backup/export_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/fake_source_for_test.h"
#include "backup/job_plan.h"
#include "backup/jsondata/json_sink.h"
#include "backup/jsondata/line_file_writer.h"
#include "backup/plan/data_callbacks.h"
#include "backup/plan/snappy_codec.h"
#include "backup/utils/temp_dir_for_test.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using utils::Error;
using utils::Result;

using utils::ReadAll;

// A dynamic_cast to a reference throws std::bad_cast if the job's sink is not a JsonSink, which
// fails the test.
jsondata::JsonSink& Sink(Transferable& job) {
  return dynamic_cast<jsondata::JsonSink&>(job.sink());
}

class ExportJobTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Transferable>> Build(const std::string& format,
                                              const std::string& bucket = "travel",
                                              const std::string& include_key = "",
                                              const std::string& host = "http://db1:8091",
                                              const std::string& path = "") {
    // An empty path means out_. Every job gets three threads and no TLS settings (nullptr).
    return NorvelleToJsonTransferable(
        host, "admin", "secret", bucket, path.empty() ? out_ : path, format, include_key, 3,
        nullptr, ToolSwitches(),
        [this](const ClusterSourceSettings& s) -> Result<std::shared_ptr<plan::Source>> {
          ++factory_calls_;
          // Each call overwrites the previous copy, so a test reads the settings of the latest
          // Build.
          settings_ = s;
          if (factory_error_) return factory_error_;
          // Every call hands back the same source_. The docs and errors a test sets before Build
          // are therefore what the job streams or fails with.
          return std::static_pointer_cast<plan::Source>(source_);
        });
  }

  utils::TempDir dir_;
  // tmp_ and out_ can use dir_ because members are initialised in declaration order and dir_ comes
  // first.
  const std::string tmp_ = dir_.path().string();
  const std::string out_ = tmp_ + "/out.json";
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  ClusterSourceSettings settings_;
  Error factory_error_;
  int factory_calls_ = 0;
};

TEST_F(ExportJobTest, ListExportThroughThePlan) {
  source_->docs = {{"k1", "{ \"a\" : 1 }"},
                   {"k2", plan::SnappyEncode("{\"z\": [1, 2]}"), plan::kDatatypeSnappy},
                   {"bin", "\x01\x02"},
                   {"k3", "null"}};
  auto job = Build("list");
  ASSERT_TRUE(job.ok()) << job.error().Message();
  EXPECT_EQ((*job)->Name(), "Exporting json");

  // Execute returns an Error that tests false on success.
  EXPECT_FALSE((*job)->Execute());
  // Compressed values reach the file uncompressed; what is not an object is skipped.
  EXPECT_EQ(ReadAll(out_), "[{ \"a\" : 1 },\n{\"z\": [1, 2]},\nnull]");
  EXPECT_TRUE(Sink(**job).complete());
  EXPECT_TRUE((*job)->Stats().Complete);
  // One mapping, from the bucket to itself with its UUID; no cluster configuration and no
  // secondary indexes; every other step once, in order.
  EXPECT_EQ(source_->calls,
            (std::vector<std::string>{"list_buckets", "restrictions travel",
                                      "bucket_config travel uuid-1", "views travel", "query travel",
                                      "full_text travel", "latest_seqnos travel",
                                      "data travel uuid-1 1", "cluster_complete"}));
}

// With include_key "id", the expected text shows each document re-encoded with its fields sorted
// and its key stored under "id". k2's own "id": 0 gives way to "k2". Lines are joined by newlines,
// with none after the last.
TEST_F(ExportJobTest, LinesExportWithTheKey) {
  source_->docs = {{"k1", "{ \"b\" : 1, \"a\": 2 }"}, {"k2", "{\"id\": 0}"}};
  auto job = Build("lines", "travel", "id");
  ASSERT_TRUE(job.ok());
  EXPECT_FALSE((*job)->Execute());
  EXPECT_EQ(ReadAll(out_), "{\"a\":2,\"b\":1,\"id\":\"k1\"}\n{\"id\":\"k2\"}");
}

TEST_F(ExportJobTest, SourceSettings) {
  ASSERT_TRUE(Build("lines").ok());
  EXPECT_EQ(settings_.host, "http://db1:8091");
  EXPECT_EQ(settings_.username, "admin");
  EXPECT_EQ(settings_.password, "secret");
  // No CA file: the change-stream connections trust the system's roots.
  EXPECT_EQ(settings_.roots, nullptr);
  EXPECT_EQ(settings_.threads, 3);
  ASSERT_NE(settings_.rest, nullptr);
  EXPECT_EQ(settings_.rest->host(), "http://db1:8091");
  EXPECT_FALSE(settings_.rest->secure());
  struct Case {
    const char* host;
    bool secure;
  } cases[] = {{"https://db1:18091", true},
               {"HTTPS://db1:18091", true},
               {"db1", false},
               {"http://https", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Build("lines", "travel", "", c.host).ok()) << c.host;
    EXPECT_EQ(settings_.rest->secure(), c.secure) << c.host;
  }
}

// The file gets earlier contents so that each case can show they survive a refused job.
TEST_F(ExportJobTest, ChecksComeBeforeTheFileIsTouched) {
  std::ofstream(out_) << "an earlier export";
  Error listing = utils::NewError("(Rest) listing failed");
  struct Case {
    const char* name;
    std::string format;
    std::string bucket;
    Error factory_error;
    Error list_error;
    std::string message;
    int factory_calls;
  } cases[] = {
      {"format in capitals",
       "LIST",
       "travel",
       {},
       {},
       "Input JSON is invalid, `LIST` is not a valid format type",
       0},
      {"import-only format",
       "sample",
       "travel",
       {},
       {},
       "Input JSON is invalid, `sample` is not a valid format type",
       0},
      {"missing bucket", "list", "nope", {}, {}, "Bucket `nope` does not exist", 1},
      {"bucket list unreadable", "lines", "travel", {}, listing, "(Rest) listing failed", 1},
      {"no source", "lines", "travel", utils::NewError("no source"), {}, "no source", 1},
  };
  // Format errors show zero factory calls, so the format is checked before the source is built.
  // The other cases build the source once and stop at the bucket list or the bucket.
  for (const auto& c : cases) {
    factory_calls_ = 0;
    factory_error_ = c.factory_error;
    // Every case sets list_error, so a failure from the previous case does not carry over.
    source_->list_error = c.list_error;
    auto job = Build(c.format, c.bucket);
    ASSERT_FALSE(job.ok()) << c.name;
    EXPECT_EQ(job.error().Message(), c.message) << c.name;
    EXPECT_EQ(factory_calls_, c.factory_calls) << c.name;
    EXPECT_EQ(ReadAll(out_), "an earlier export") << c.name;
    // A second Build to a path that does not exist shows that a refused job also creates no file.
    auto fresh = Build(c.format, c.bucket, "", "http://db1:8091", tmp_ + "/fresh.json");
    EXPECT_FALSE(fresh.ok());
    EXPECT_FALSE(fs::exists(tmp_ + "/fresh.json")) << c.name;
  }
}

TEST_F(ExportJobTest, BuildingTheJobCreatesTheFileWithMode0660LessTheUmask) {
  // A new file is made with 0660 less the umask: 0660 & ~0027 = 0640, which is the mode checked
  // below.
  mode_t old_mask = ::umask(0027);
  auto fresh = Build("list", "travel", "", "http://db1:8091", tmp_ + "/fresh.json");
  ::umask(old_mask);
  ASSERT_TRUE(fresh.ok());
  struct stat st;
  ASSERT_EQ(::stat((tmp_ + "/fresh.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // An earlier file is truncated but keeps the mode it had.
  std::ofstream(out_) << "an earlier export";
  ::chmod(out_.c_str(), 0600);
  auto job = Build("list");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(ReadAll(out_), "");
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE((*job)->Execute());
  // With no docs in source_, running the job writes just the list brackets into the file emptied
  // when it was built.
  EXPECT_EQ(ReadAll(out_), "[]");
}

TEST_F(ExportJobTest, FileThatCannotBeCreated) {
  auto job = Build("list", "travel", "", "http://db1:8091", tmp_ + "/no/dir/out.json");
  ASSERT_FALSE(job.ok());
  // The error has the form "open <path>: " followed by the system's message for the failed open.
  EXPECT_EQ(job.error().Message(), "open " + tmp_ + "/no/dir/out.json: No such file or directory");
}

TEST_F(ExportJobTest, AFailedWriteFailsTheExport) {
  // Every write to /dev/full fails for lack of space, so Execute must return a DiskWriteError and
  // the sink must not report itself complete.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  source_->docs = {{"k1", "{}"}};
  auto job = Build("list", "travel", "", "http://db1:8091", "/dev/full");
  ASSERT_TRUE(job.ok());
  Error e = (*job)->Execute();
  EXPECT_TRUE(e.Is(jsondata::DiskWriteError()));
  EXPECT_FALSE(Sink(**job).complete());
}

}  // namespace
}  // namespace backup
