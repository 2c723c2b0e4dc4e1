// The run operations in-process, against the cluster emulator on loopback, down
// to their success lines. Their failures end the process; the program tests
// cover them.

#include "backup/cmd/nvimport/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/nvlog.h"
#include "testing/cluster/loopback_cluster_for_test.h"

namespace nvimport {
namespace {

using backup::utils::TempDir;

using backup::utils::ReadAll;

// The fixture starts a loopback cluster with a bucket named beer and a user alice with password
// secret, which Aim points each context at, so each test can run a whole run operation in-process
// and then look at what the bucket holds.
class RunTest : public testcluster::LoopbackClusterTest {
 protected:
  void SetUp() override {
    testcluster::TestClusterOptions options = LoopbackOptions(1, "beer", 16);
    options.spec.users.push_back({"alice", "secret", {}});
    options.spec.log_data_requests = false;
    StartLoopback(std::move(options));
    // The run sends the log and standard error elsewhere; put them back after.
    saved_stderr_ = ::dup(STDERR_FILENO);
  }
  // The run redirects logging, and may redirect standard error, so the saved descriptor is put
  // back first and the logger then writes to it again.
  void TearDown() override {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    // Prepare left the logger on the log file or standard output, at info or warn level; the next
    // test starts again from standard error at info.
    nvlog::SetOutput(std::make_shared<nvlog::FdWriter>(STDERR_FILENO));
    nvlog::SetLevel(nvlog::kInfo);
    LoopbackClusterTest::TearDown();
  }

  template <class Context>
  void Aim(Context& ctx, const std::string& file, const std::string& content) {
    ctx.host = cluster_->RestUrl(0);
    ctx.username = "alice";
    ctx.password = "secret";
    ctx.bucket = "beer";
    // The dataset is a file URL naming the file just written into the temporary folder.
    ctx.dataset = "file://" + dir_.Write(file, content);
  }

  // Runs `op` with standard output captured; returns what it printed.
  template <class Op>
  std::string Capture(const Op& op, int* status) {
    ::testing::internal::CaptureStdout();
    *status = op();
    // This holds everything the run printed, log lines included when no log file is set, which the
    // verbose test below relies on.
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  int saved_stderr_ = -1;
};

TEST_F(RunTest, JsonPrintsTheDatasetAndTheClusterAndStoresTheLines) {
  JsonContext ctx;
  Aim(ctx, "in.json", "{\"id\":1}\n{\"id\":2}\n");
  // In the lines format each line is one document, stored with its newline, and the key template
  // fills %id% from it: {"id":2} becomes key k::2.
  ctx.format = "lines";
  ctx.generate_key = "k::%id%";
  ctx.threads = 2;
  int status = -1;
  std::string out = Capture([&] { return RunJson(ctx); }, &status);
  EXPECT_EQ(status, 0);
  // Without --verbose only warnings would reach standard output: there are none.
  EXPECT_EQ(out, "Json `" + ctx.dataset + "` imported to `" + ctx.host + "` successfully\n");
  auto bucket = FindBucket();
  EXPECT_EQ(bucket->LiveCount(), 2u);
  ASSERT_TRUE(bucket->Get("k::2"));
  EXPECT_EQ(bucket->Get("k::2")->value, "{\"id\":2}\n");
}

// With a log file the info lines go to the file, not standard output, so the captured output is
// only the success line even with verbose set.
TEST_F(RunTest, CsvLogsToTheFileAtInformationLevel) {
  CsvContext ctx;
  Aim(ctx, "in.csv", "id,name\n1,ann\n");
  ctx.generate_key = "%id%";
  ctx.log_file = dir_.path().string() + "/run.log";
  ctx.verbose = true;
  int status = -1;
  std::string out = Capture([&] { return RunCsv(ctx); }, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "CSV `" + ctx.dataset + "` imported to `" + ctx.host + "` successfully\n");
  std::string log = ReadAll(ctx.log_file);
  EXPECT_NE(log.find("(Plan) Transfering new key value data for beer to beer"), std::string::npos)
      << log;
  ASSERT_TRUE(FindBucket()->Get("1"));
  // The CSV row's fields are stored as strings, so id 1 becomes "1" in the document.
  EXPECT_EQ(FindBucket()->Get("1")->value, "{\"id\":\"1\",\"name\":\"ann\"}");
}

TEST_F(RunTest, VerboseSendsInformationLinesToStandardOutput) {
  JsonContext ctx;
  Aim(ctx, "in.json", "[{\"id\":\"a\"}]");
  ctx.format = "list";
  ctx.generate_key = "%id%";
  // No log file is set and the dataset is not standard output, so verbose lowers the level to info
  // and the plan's info lines land on standard output.
  ctx.verbose = true;
  int status = -1;
  std::string out = Capture([&] { return RunJson(ctx); }, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("(Plan) Executing transfer plan"), std::string::npos) << out;
  EXPECT_TRUE(FindBucket()->Get("a"));
}

}  // namespace
}  // namespace nvimport
