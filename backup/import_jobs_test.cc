// The import's job constructors, and their jobs run in-process against the
// cluster emulator.

#include <gtest/gtest.h>

#include "backup/import_jobs.h"
#include "backup/job_plan.h"
#include "backup/plan/errors.h"
#include "backup/utils/temp_dir_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using testcluster::BucketSpec;
using testcluster::Document;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using utils::TempDir;

class ImportJobsTest : public testcluster::LoopbackClusterTest {
 protected:
  void SetUp() override {
    TestClusterOptions options = LoopbackOptions(1, "beer", 32);
    options.spec.users.push_back({"alice", "secret", {}});
    options.spec.log_data_requests = false;
    StartLoopback(std::move(options));
  }

  static Document Doc(std::string key, std::string value) {
    Document d;
    d.key = std::move(key);
    d.value = std::move(value);
    d.flags = 0x02000006;
    return d;
  }

  TempDir dir_;
};

TEST_F(ImportJobsTest, JsonLinesJobLoadsTheBucket) {
  std::string path = dir_.Write("in.json", "{\"id\":1,\"a\":\"x\"}\n{\"id\":2}\r\n{\"id\":3}");
  auto job = JsonToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer",
                                        "file://" + path, "lines", "k::%id%", "", "", 0, 0, 2,
                                        false, nullptr, ToolSwitches());
  ASSERT_TRUE(job.ok()) << job.error().Message();
  EXPECT_EQ((*job)->Name(), "Loading json");
  EXPECT_FALSE((*job)->Execute());
  // The stored value is the line as read, its line ending included.
  EXPECT_EQ(cluster_->cluster()->FindBucket("beer")->Compare(
                {Doc("k::1", "{\"id\":1,\"a\":\"x\"}\n"), Doc("k::2", "{\"id\":2}\r\n"),
                 Doc("k::3", "{\"id\":3}")}),
            std::vector<std::string>());
}

TEST_F(ImportJobsTest, CsvJobLoadsTheBucket) {
  std::string path = dir_.Write("in.csv", "id,name\n1,ann\n2,bob\n");
  auto job = CsvToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer",
                                       "file://" + path, "%id%", "", ',', 0, 0, 1, false, false,
                                       false, nullptr, ToolSwitches());
  ASSERT_TRUE(job.ok()) << job.error().Message();
  EXPECT_EQ((*job)->Name(), "Loading csv");
  EXPECT_FALSE((*job)->Execute());
  auto bucket = cluster_->cluster()->FindBucket("beer");
  EXPECT_EQ(bucket->LiveCount(), 2u);
  ASSERT_TRUE(bucket->Get("2"));
  EXPECT_EQ(bucket->Get("2")->value, "{\"id\":\"2\",\"name\":\"bob\"}");
}

TEST_F(ImportJobsTest, SourceErrorsAreTheConstructorsErrors) {
  auto bad_format =
      JsonToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer", "file:///x",
                                 "yaml", "k", "", "", 0, 0, 1, false, nullptr, ToolSwitches());
  ASSERT_FALSE(bad_format.ok());
  EXPECT_EQ(bad_format.error().Message(),
            "Input JSON is invalid, `yaml` is not a valid format type");
  auto bad_key =
      CsvToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer", "file:///x", "",
                                "", ',', 0, 0, 1, false, false, false, nullptr, ToolSwitches());
  EXPECT_FALSE(bad_key.ok());
}

// A missing target bucket is created from nothing only when the source has
// settings; a lines file has none, so the data step reports the missing bucket.
TEST_F(ImportJobsTest, MissingBucketFailsTheRun) {
  std::string path = dir_.Write("in.json", "{\"id\":1}");
  auto job = JsonToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "nosuch",
                                        "file://" + path, "lines", "%id%", "", "", 0, 0, 1, false,
                                        nullptr, ToolSwitches());
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)->Execute().Message(), "Bucket nosuch doesn't exist");
}

}  // namespace
}  // namespace backup
