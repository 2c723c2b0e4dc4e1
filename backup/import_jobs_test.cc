// The import's job constructors, and their jobs run in-process against the
// cluster emulator.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include "backup/import_inputs.h"
#include "backup/import_jobs.h"
#include "backup/job_plan.h"
#include "backup/norvelle/write_pool.h"
#include "backup/plan/errors.h"
#include "backup/utils/early_end.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/fifo_feeder_for_test.h"
#include "backup/utils/manual_clock.h"
#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"
#include "testing/cluster/test_cluster.h"
#include "testing/program/sanitizers.h"

namespace backup {
namespace {

using namespace std::chrono_literals;
using testcluster::BucketSpec;
using testcluster::Document;
using testcluster::NodeSpec;
using testcluster::TestCluster;
using testcluster::TestClusterOptions;
using utils::TempDir;

// Write settings whose attempts and budget run on the test's clock, with room to
// connect on a loaded host: for clusters that leave every store unanswered.
norvelle::WritePoolSettings OnTheTestsClock(std::shared_ptr<utils::Clock> clock) {
  norvelle::WritePoolSettings s;
  s.clock = std::move(clock);
  s.attempt_window = 2s;
  s.retry_budget = 10s;
  s.connect_timeout = 120s;
  s.server_connect_timeout = 60s;
  return s;
}

class ImportJobsTest : public testcluster::LoopbackClusterTest {
 protected:
  void SetUp() override {
    TestClusterOptions options = LoopbackOptions(1, "beer", 32);
    options.spec.users.push_back({"alice", "secret", {}});
    options.spec.log_data_requests = false;
    StartLoopback(std::move(options));
  }

  // The file at the dataset address `uri`, opened as the run opens it.
  static std::unique_ptr<jsondata::Dataset> Opened(const std::string& uri) {
    auto dataset = OpenCsvImportDataset(uri);
    EXPECT_TRUE(dataset.ok()) << uri << ": " << dataset.error().Message();
    return dataset.ok() ? std::move(*dataset) : nullptr;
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
                                        Opened("file://" + path), "lines", "k::%id%", "", 0, 0, 2,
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
                                       Opened("file://" + path), "%id%", ',', 0, 0, 1, false, false,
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
  const std::string x = "file://" + dir_.Write("x", "");
  auto bad_format =
      JsonToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer", Opened(x), "yaml",
                                 "k", "", 0, 0, 1, false, nullptr, ToolSwitches());
  ASSERT_FALSE(bad_format.ok());
  EXPECT_EQ(bad_format.error().Message(),
            "Input JSON is invalid, `yaml` is not a valid format type");
  auto bad_key =
      CsvToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer", Opened(x), "", ',',
                                0, 0, 1, false, false, false, nullptr, ToolSwitches());
  EXPECT_FALSE(bad_key.ok());
}

// A missing target bucket is created from nothing only when the source has
// settings; a lines file has none, so the data step reports the missing bucket.
TEST_F(ImportJobsTest, MissingBucketFailsTheRun) {
  std::string path = dir_.Write("in.json", "{\"id\":1}");
  auto job = JsonToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "nosuch",
                                        Opened("file://" + path), "lines", "%id%", "", 0, 0, 1,
                                        false, nullptr, ToolSwitches());
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)->Execute().Message(), "Bucket nosuch doesn't exist");
}

// Stands in for the program's early end of a run: keeps the causes it is handed and
// returns, which leaves the end to the thread that runs the job.
class EarlyEnds {
 public:
  EarlyEnds() { utils::SetEarlyEndHandler(&Keep); }
  ~EarlyEnds() {
    utils::SetEarlyEndHandler(nullptr);
    std::lock_guard lock(mu_);
    causes_.clear();
  }
  std::vector<utils::Error> Causes() const {
    std::lock_guard lock(mu_);
    return causes_;
  }

 private:
  static void Keep(const utils::Error& cause) {
    std::lock_guard lock(mu_);
    causes_.push_back(cause);
  }
  static inline std::mutex mu_;
  static inline std::vector<utils::Error> causes_;
};

// The import through an outage that outlasts the write budget (every store goes
// unanswered), reading a FIFO whose end does not come: the run fails within one budget
// and one attempt window of the outage (the test's clock goes no further) with the
// connectivity error, and logs no line for a document never attempted. Fed on and on,
// the reader stops between reads, far short of the input, and the log holds a line for
// each write in flight at the give-up and little else. Held up by a writer that writes
// no more, once every document read is in flight, the run ends without the reader, as
// the program's early end does (here a stand-in that lets the test give the input its
// end afterwards).
TEST_F(ImportJobsTest, AnImportFailsWithinOneBudgetOfAnOutage) {
  constexpr uint64_t kBodies = 200000;
  constexpr int kHeldUp = 2000;  // two whole hand-overs of either reader
  constexpr int kThreads = 2;
  struct Case {
    const char* name;
    bool csv;
    bool fed;
  };
  for (const Case& c : {Case{"json fed", false, true}, Case{"json held up", false, false},
                        Case{"csv fed", true, true}, Case{"csv held up", true, false}}) {
    SCOPED_TRACE(c.name);
    SetFaults([](testcluster::FaultSpec& f) { f.silent_opcodes = {0x01}; });  // SET
    auto clock = std::make_shared<utils::ManualClock>();
    norvelle::WritePoolSettings s = OnTheTestsClock(clock);
    s.max_backoff = 100ms;
    // Fed, the loaders wait for room in the window when the writers give up; held up,
    // every document is in flight.
    s.window = c.fed ? 32 : kHeldUp;
    const std::string head = c.csv ? "id,v\n" : "";
    const std::string body = c.csv ? "k,1\n" : "{\"id\":\"k\"}\n";
    const std::string fifo = (dir_.path() / (std::string(c.name) + ".in")).string();
    std::optional<utils::FifoFeeder> feeder;
    if (c.fed) {
      feeder.emplace(fifo, head, body, kBodies, utils::FifoFeeder::AtEnd::kEndOfInput);
    } else {
      std::string lines = head;
      for (int i = 0; i < kHeldUp; ++i) {
        const std::string id = "k" + std::to_string(i);
        lines += c.csv ? id + ",1\n" : "{\"id\":\"" + id + "\"}\n";
      }
      feeder.emplace(fifo, lines);
    }
    ASSERT_TRUE(feeder->ok());
    auto job =
        c.csv ? CsvToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer",
                                          Opened("file://" + fifo), "%id%", ',', 0, 0, kThreads,
                                          false, false, false, nullptr, ToolSwitches(), s)
              : JsonToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer",
                                           Opened("file://" + fifo), "lines", "%id%", "", 0, 0,
                                           kThreads, false, nullptr, ToolSwitches(), s);
    ASSERT_TRUE(job.ok()) << job.error().Message();
    EarlyEnds early;
    nvlog::LogCapture log;
    const utils::Clock::TimePoint outage = clock->Now();
    auto ran = std::async(std::launch::async, [&] { return (*job)->Execute(); });
    // The first store went out at the outage and waits for its answer; a held-up
    // reader has taken all there is and waits for more.
    ASSERT_TRUE(clock->AwaitWaiter(outage + s.attempt_window));
    if (!c.fed) {
      ASSERT_TRUE(utils::Eventually([&] { return feeder->AllTaken(); }));
    }
    const utils::Clock::TimePoint bound = outage + s.retry_budget + s.attempt_window;
    while (clock->Now() < bound) {
      clock->Advance(std::min<std::chrono::nanoseconds>(s.retry_budget / 40, bound - clock->Now()));
      std::this_thread::sleep_for(5ms);
    }
    if (!c.fed) {
      EXPECT_TRUE(utils::Eventually([&] { return !early.Causes().empty(); }))
          << "the held-up run was not ended";
      if (!early.Causes().empty()) {
        EXPECT_EQ(early.Causes()[0].Message(), norvelle::ConnectivityError().Message());
      }
      feeder.reset();  // the end of the input lets the job's thread come back
    }
    const bool in_time = ran.wait_for(utils::kTestPatience) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the run waits past one budget after the outage";
    if (!in_time) {
      SetFaults([](testcluster::FaultSpec& f) { f = testcluster::FaultSpec(); });
      feeder.reset();
      while (ran.wait_for(10ms) != std::future_status::ready) clock->Advance(s.retry_budget);
    }
    EXPECT_EQ(ran.get().Message(), norvelle::ConnectivityError().Message());
    if (c.fed && feeder) {
      EXPECT_LT(feeder->bodies(), kBodies / 4);
    }
    EXPECT_EQ(early.Causes().size(), c.fed ? 0u : 1u);
    const size_t in_flight = c.fed ? static_cast<size_t>(s.window * kThreads) : kHeldUp;
    EXPECT_LE(log.Lines().size(), in_flight + 40) << log.All();
    EXPECT_FALSE(log.Contains("The sink is closed"));
  }
}

// However many threads, the documents read and not yet answered stay within the job's
// budget, in count and in bytes. No store is ever answered: every document the cluster
// received still holds its share until the give-up, so the cluster receives no more than
// the budget holds (it has all of it before the give-up), and the give-up logs no more.
TEST_F(ImportJobsTest, DocumentsInFlightStayWithinTheJobsBudgetWhateverTheThreads) {
  struct Case {
    const char* name;
    bool csv;
    int threads;
    size_t docs;
    size_t pad;  // bytes of padding in each document
    jsondata::ImportBudgetLimits limits;
    size_t most;   // documents the budget holds
    size_t fills;  // documents it holds once full: whole hand-overs
  };
  // Budgets of whole hand-overs (1000 lines, 500 rows, three 100 KB documents), so that
  // none passes alone. A thousand workers' agents take minutes to connect under a
  // sanitizer; there 64 threads, with a window each, still have room for far more than
  // the budget.
  constexpr int kMany = NV_SANITIZED ? 64 : 1024;
  const Case cases[] = {
      {"json, one thread", false, 1, 10000, 0, {1 << 20, 2000}, 2000, 2000},
      {"json, many threads", false, kMany, 10000, 0, {1 << 20, 2000}, 2000, 2000},
      {"csv, 64 threads", true, 64, 10000, 0, {1 << 20, 2000}, 2000, 2000},
      {"json, large documents", false, 64, 40, 100000, {1 << 20, 2000}, 10, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFaults([](testcluster::FaultSpec& f) { f.silent_opcodes = {0x01}; });  // SET
    // Each case's keys are its own.
    const std::string key = std::string(c.name).substr(0, 12) + "::%id%";
    auto clock = std::make_shared<utils::ManualClock>();
    norvelle::WritePoolSettings s = OnTheTestsClock(clock);
    std::string input = c.csv ? "id,pad\n" : "";
    const std::string pad(c.pad, 'p');
    for (size_t i = 0; i < c.docs; ++i) {
      const std::string id = std::to_string(i);
      input += c.csv ? id + "," + pad + "\n" : "{\"id\":" + id + ",\"p\":\"" + pad + "\"}\n";
    }
    const std::string path = dir_.Write(std::string(c.name) + ".in", input);
    auto job =
        c.csv ? CsvToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer",
                                          Opened("file://" + path), key, ',', 0, 0, c.threads,
                                          false, false, false, nullptr, ToolSwitches(), s, c.limits)
              : JsonToNorvelleTransferable(cluster_->RestUrl(0), "alice", "secret", "beer",
                                           Opened("file://" + path), "lines", key, "", 0, 0,
                                           c.threads, false, nullptr, ToolSwitches(), s, c.limits);
    ASSERT_TRUE(job.ok()) << job.error().Message();
    nvlog::LogCapture log;
    auto bucket = cluster_->cluster()->FindBucket("beer");
    const size_t before = bucket->LiveCount();
    auto received = [&] { return bucket->LiveCount() - before; };
    auto ran = std::async(std::launch::async, [&] { return (*job)->Execute(); });
    // The budget fills, and the reading waits for room that no answer gives back.
    EXPECT_TRUE(utils::Eventually([&] { return received() >= c.fills; }))
        << received() << " documents received";
    // Then the outage outlasts the write budget.
    const utils::Clock::TimePoint bound = clock->Now() + s.retry_budget + s.attempt_window;
    while (ran.wait_for(5ms) != std::future_status::ready && clock->Now() < bound) {
      clock->Advance(s.retry_budget / 40);
    }
    ASSERT_EQ(ran.wait_for(utils::kTestPatience), std::future_status::ready);
    EXPECT_EQ(ran.get().Message(), norvelle::ConnectivityError().Message());
    EXPECT_LE(received(), c.most);
    EXPECT_LE(log.Lines().size(), c.most + 40) << log.Lines().size() << " lines";
    SetFaults([](testcluster::FaultSpec& f) { f = testcluster::FaultSpec(); });
  }
}

}  // namespace
}  // namespace backup
