// The json run operation in-process, over a stand-in source, down to its
// success line. Its failures end the process; the program tests cover them.

#include "backup/cmd/nvexport/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/fake_source_for_test.h"
#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/nvlog.h"

namespace nvexport {
namespace {

namespace fs = std::filesystem;

using backup::utils::ReadAll;

class RunJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run sends the log and standard error elsewhere; put them back after.
    saved_stderr_ = ::dup(STDERR_FILENO);
    ctx_.host = "http://db1:8091";
    ctx_.username = "u";
    ctx_.password = "p";
    ctx_.bucket = "travel";
    ctx_.format = "list";
    ctx_.output = tmp_ + "/out.json";
    source_->docs = {{"k1", "{\"a\":1}"}, {"k2", "{\"b\":2}"}};
  }
  void TearDown() override {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    nvlog::SetOutput(std::make_shared<nvlog::FdWriter>(STDERR_FILENO));
    nvlog::SetLevel(nvlog::kInfo);
  }

  // Runs the operation with standard output captured; returns what it printed.
  std::string Run(int* status) {
    ::testing::internal::CaptureStdout();
    *status = RunJson(ctx_, [this](const backup::ClusterSourceSettings& s) {
      settings_ = s;
      return backup::utils::Result<std::shared_ptr<backup::plan::Source>>(source_);
    });
    return ::testing::internal::GetCapturedStdout();
  }

  backup::utils::TempDir dir_;
  const std::string tmp_ = dir_.path().string();
  int saved_stderr_ = -1;
  JsonContext ctx_;
  std::shared_ptr<backup::FakeSource> source_ = std::make_shared<backup::FakeSource>();
  backup::ClusterSourceSettings settings_;
};

TEST_F(RunJsonTest, SuccessPrintsTheOutputPathAndLogsToTheFile) {
  ctx_.log_file = tmp_ + "/run.log";
  ctx_.verbose = true;
  ctx_.threads = 2;
  ctx_.cert_file = "";
  int status = -1;
  std::string out = Run(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Json exported to `" + ctx_.output + "` successfully\n");
  EXPECT_EQ(ReadAll(ctx_.output), "[{\"a\":1},\n{\"b\":2}]");
  // The file gets the information lines (the level stays at info).
  std::string log = ReadAll(ctx_.log_file);
  EXPECT_NE(log.find("(Plan) Transfering new key value data for travel to travel"),
            std::string::npos)
      << log;
  EXPECT_EQ(settings_.threads, 2);
  EXPECT_EQ(settings_.host, "http://db1:8091");
  EXPECT_FALSE(settings_.rest->secure());
}

TEST_F(RunJsonTest, WithoutVerboseOnlyWarningsReachStandardOutput) {
  ctx_.format = "lines";
  ctx_.include_key = "id";
  source_->docs.push_back({"bad", "[1]"});
  int status = -1;
  std::string out = Run(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find("(Plan)"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  EXPECT_NE(out.find("Value of key `bad` is not valid json, skipping"), std::string::npos) << out;
  const std::string success = "Json exported to `" + ctx_.output + "` successfully\n";
  ASSERT_GE(out.size(), success.size());
  EXPECT_EQ(out.substr(out.size() - success.size()), success);
  EXPECT_EQ(ReadAll(ctx_.output), "{\"a\":1,\"id\":\"k1\"}\n{\"b\":2,\"id\":\"k2\"}");
}

TEST_F(RunJsonTest, VerboseSendsInformationLinesToStandardOutput) {
  ctx_.verbose = true;
  int status = -1;
  std::string out = Run(&status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("(Plan) Transfering new key value data for travel to travel"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace nvexport
