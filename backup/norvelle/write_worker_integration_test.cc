// One write worker against the cluster emulator: every status the client classes as
// temporary is re-issued until the document is stored, and a write that fails for good
// stops its worker before its slot is given back, so the give-up comes after one budget.

#include "backup/norvelle/write_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/plan/errors.h"
#include "backup/utils/eventually_for_test.h"
#include "backup/utils/manual_clock.h"
#include "nvkitcore/errors.h"
#include "nvlog/log_capture_for_test.h"
#include "testing/cluster/loopback_cluster_for_test.h"

namespace backup::norvelle {
namespace {

using namespace std::chrono_literals;
using testcluster::FaultSpec;
using testcluster::TestClusterOptions;
using utils::Error;

// The errors a worker reports from its loop thread, read by the test once it is closed.
class ReportedErrors {
 public:
  Worker::ErrorHandler Handler() {
    return [this](const Error& err) {
      std::lock_guard lock(mu_);
      errors_.push_back(err);
    };
  }
  std::vector<Error> All() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Error> errors_;
};

// Holds one thread still wherever it is, by a signal whose handler waits to be let go: a
// thread waiting on a condition stays out of its wait, whatever wakes it meanwhile, and
// comes back to it once resumed. One at a time.
class ThreadPause {
 public:
  explicit ThreadPause(pthread_t thread) {
    sem_init(&paused_, 0, 0);
    sem_init(&resume_, 0, 0);
    sem_init(&left_, 0, 0);
    current_ = this;
    struct sigaction pause {};
    pause.sa_handler = &Hold;
    sigemptyset(&pause.sa_mask);
    pause.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &pause, &before_);
    pthread_kill(thread, SIGUSR1);
    while (sem_wait(&paused_) != 0) {
    }
  }
  ~ThreadPause() {
    Resume();
    sigaction(SIGUSR1, &before_, nullptr);
    current_ = nullptr;
    sem_destroy(&paused_);
    sem_destroy(&resume_);
    sem_destroy(&left_);
  }
  ThreadPause(const ThreadPause&) = delete;
  ThreadPause& operator=(const ThreadPause&) = delete;

  // Lets the thread go on, once it has left the handler.
  void Resume() {
    if (resumed_) return;
    resumed_ = true;
    sem_post(&resume_);
    while (sem_wait(&left_) != 0) {
    }
  }

 private:
  static void Hold(int) {
    ThreadPause* pause = current_;
    sem_post(&pause->paused_);
    while (sem_wait(&pause->resume_) != 0) {
    }
    sem_post(&pause->left_);
  }

  static inline std::atomic<ThreadPause*> current_{nullptr};
  sem_t paused_, resume_, left_;
  struct sigaction before_ {};
  bool resumed_ = false;
};

class WriteWorkerTest : public testcluster::LoopbackClusterTest {
 protected:
  void SetUp() override {
    TestClusterOptions options = LoopbackOptions(1, "beer", 16);
    options.spec.users.push_back({"alice", "secret", {"beer"}});
    options.spec.log_data_requests = false;
    StartLoopback(std::move(options));
  }

  static WritePoolSettings Quick() {
    WritePoolSettings s;
    s.attempt_window = 2s;
    s.retry_budget = 60s;
    // Connecting is never cut short, however loaded the machine.
    s.connect_timeout = 120s;
    s.server_connect_timeout = 60s;
    return s;
  }

  std::shared_ptr<Worker> Make(const WritePoolSettings& s, Worker::ErrorHandler on_error,
                               WorkerOpMode mode = WorkerOpMode::kSetDel) {
    auto worker = Worker::Create(cluster_->KvUrl(0), "alice", "secret", "beer", nullptr, mode, s,
                                 std::move(on_error));
    EXPECT_TRUE(worker.ok()) << worker.error().Message();
    return worker.ok() ? *worker : nullptr;
  }

  static NorvelleOp Store(const std::string& key) {
    NorvelleOp op;
    op.key = key;
    op.value = std::make_shared<const std::string>("{\"k\":\"" + key + "\"}");
    op.flags = 0x02000006;
    return op;
  }
};

// Out of memory, busy and temporary failure are temporary by the status table, and a
// locked document is locked whatever the write: each is tried again (with the growing
// back-off) until the document is stored. A plain write carries no CAS, so "key exists"
// to it is a lock too (what a server without extended error codes answers).
TEST_F(WriteWorkerTest, EveryTemporaryStatusIsReissuedUntilStored) {
  struct Case {
    uint16_t status;
    WorkerOpMode mode;
  } cases[] = {
      {0x82, WorkerOpMode::kSetDel}, {0x85, WorkerOpMode::kSetDel}, {0x86, WorkerOpMode::kSetDel},
      {0x09, WorkerOpMode::kSetDel}, {0x09, WorkerOpMode::kMeta},   {0x02, WorkerOpMode::kSetDel},
  };
  for (const Case& c : cases) {
    const uint16_t status = c.status;
    SCOPED_TRACE(testing::Message() << status << " mode " << static_cast<int64_t>(c.mode));
    const std::string prefix =
        "s" + std::to_string(status) + "m" + std::to_string(static_cast<int64_t>(c.mode)) + "-";
    SetFaults([&](FaultSpec& f) {
      f.tmpfail_fraction = 0.5;
      f.tmpfail_status = status;
    });
    ReportedErrors reported;
    auto worker = Make(Quick(), reported.Handler(), c.mode);
    ASSERT_TRUE(worker);
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(worker->Admit(Store(prefix + std::to_string(i))));
    worker->Close();
    const std::vector<Error> errors = reported.All();
    EXPECT_TRUE(errors.empty()) << errors.front().Message();
    auto bucket = cluster_->cluster()->FindBucket("beer");
    for (int i = 0; i < 200; ++i) {
      const std::string key = prefix + std::to_string(i);
      auto doc = bucket->Get(key);
      ASSERT_TRUE(doc) << key;
      EXPECT_EQ(doc->value, "{\"k\":\"" + key + "\"}");
    }
  }
}

// A status that is not temporary stays final.
TEST_F(WriteWorkerTest, OtherFailuresStayFinal) {
  SetFaults([](FaultSpec& f) {
    f.tmpfail_fraction = 1;
    f.tmpfail_status = 0x84;  // internal error
  });
  ReportedErrors reported;
  auto worker = Make(Quick(), reported.Handler());
  ASSERT_TRUE(worker);
  ASSERT_FALSE(worker->Admit(Store("once")));
  worker->Close();
  const std::vector<Error> errors = reported.All();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], nvkitcore::ErrInternalError());
}

// Keys a cluster cannot store fail at once, for good, each with its own error: over 250
// bytes the server's "invalid arguments", over the 65535 bytes a request can carry the
// client's own refusal (once a torn-down connection, retried until its budget ended and
// reported as a network error).
TEST_F(WriteWorkerTest, KeysTheClusterCannotStoreFailAtOnce) {
  struct Case {
    size_t length;
    bool too_long_to_send;
  } cases[] = {{251, false}, {300, false}, {65535, false}, {65536, true}, {70000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ReportedErrors reported;
    auto worker = Make(Quick(), reported.Handler());
    ASSERT_TRUE(worker);
    ASSERT_FALSE(worker->Admit(Store(std::string(c.length, 'k'))));
    worker->Close();
    const std::vector<Error> errors = reported.All();
    ASSERT_EQ(errors.size(), 1u);
    if (c.too_long_to_send) {
      const auto* e = errors[0].As<nvkitcore::KeyTooLongError>();
      ASSERT_NE(e, nullptr) << errors[0].Message();
      EXPECT_EQ(e->length(), c.length);
    } else {
      EXPECT_EQ(errors[0], nvkitcore::ErrInvalidArgs()) << errors[0].Message();
    }
  }
  // A key of exactly 250 bytes is stored.
  ReportedErrors reported;
  auto worker = Make(Quick(), reported.Handler());
  ASSERT_TRUE(worker);
  ASSERT_FALSE(worker->Admit(Store(std::string(250, 'k'))));
  worker->Close();
  EXPECT_TRUE(reported.All().empty());
  EXPECT_TRUE(cluster_->cluster()->FindBucket("beer")->Get(std::string(250, 'k')));
}

// During an outage the first write runs out of its budget. The worker stops before that
// write gives its slot back, so the loader waiting for the slot is refused instead of
// starting a new write with a fresh budget (which stretched the give-up to two budgets or
// more, at random). Repeated, because a worker that frees the slot first loses this race
// only now and then.
TEST_F(WriteWorkerTest, FailedWriteStopsTheWorkerBeforeItsSlotIsFree) {
  SetFaults([](FaultSpec& f) { f.tmpfail_fraction = 1; });
  WritePoolSettings s = Quick();
  s.window = 1;
  s.retry_budget = 20ms;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> reported{0};
    auto worker = Make(s, [&](const Error&) { ++reported; });
    ASSERT_TRUE(worker);
    ASSERT_FALSE(worker->Admit(Store("first")));
    // Waits: the window holds one write, until that write has failed for good.
    Error second = worker->Admit(Store("second"));
    worker->Close();
    EXPECT_EQ(second, plan::SinkClosedError()) << second.Message();
    EXPECT_EQ(reported.load(), 1);
  }
}

// A caller waiting for a full window that is let in just as the worker stops (here by
// Close; a write failing for good does the same) is refused when it comes back, as every
// later caller is: nothing is issued once the worker has stopped. The caller is held still
// from before it is let in until after the stop, so the order is the one that went wrong.
TEST_F(WriteWorkerTest, ACallerLetInAsTheWorkerStopsIsRefused) {
  SetFaults([](FaultSpec& f) { f.silent_opcodes = {0x01}; });  // SET
  auto clock = std::make_shared<utils::ManualClock>();
  WritePoolSettings s = Quick();
  s.clock = clock;
  s.window = 1;
  ReportedErrors reported;
  auto worker = Make(s, reported.Handler());
  ASSERT_TRUE(worker);
  const utils::Clock::TimePoint issued = clock->Now();
  ASSERT_FALSE(worker->Admit(Store("first")));
  Error second;
  std::thread caller([&] { second = worker->Admit(Store("second")); });
  ASSERT_TRUE(utils::Eventually([&] { return worker->waiting() == 1; }));
  std::optional<ThreadPause> pause;
  pause.emplace(caller.native_handle());
  // The first write goes unanswered, is tried again when its window ends, and is stored:
  // its slot is free, and the held caller let in.
  ASSERT_TRUE(clock->AwaitWaiter(issued + s.attempt_window));
  SetFaults([](FaultSpec& f) { f.silent_opcodes.clear(); });
  clock->Advance(s.attempt_window);
  ASSERT_TRUE(utils::Eventually([&] { return worker->waiting() == 0; }));
  std::thread closer([&] { worker->Close(); });
  ASSERT_TRUE(utils::Eventually([&] { return worker->status() != kWorkerRunning; }));
  pause.reset();
  caller.join();
  closer.join();
  EXPECT_EQ(second, plan::SinkClosedError()) << second.Message();
  EXPECT_TRUE(reported.All().empty());
  auto bucket = cluster_->cluster()->FindBucket("beer");
  EXPECT_TRUE(bucket->Get("first"));
  EXPECT_FALSE(bucket->Get("second"));
}

// Records of finished writes carry later ones: never more records than the window,
// and writes through reused records, re-issued now and then and some of them deletes
// (whose fields must not leak into the next store), each store their own document.
TEST_F(WriteWorkerTest, ReusedRecordsCarryEachWriteOnItsOwn) {
  SetFaults([](FaultSpec& f) { f.tmpfail_fraction = 0.3; });
  WritePoolSettings s = Quick();
  s.window = 3;
  ReportedErrors reported;
  auto worker = Make(s, reported.Handler());
  ASSERT_TRUE(worker);
  auto bucket = cluster_->cluster()->FindBucket("beer");
  std::vector<testcluster::Document> doomed;
  for (int i = 9; i < 300; i += 10) doomed.push_back({"gone" + std::to_string(i), "{}", 7});
  bucket->Preload(doomed);
  for (int i = 0; i < 300; ++i) {
    const std::string key = "r" + std::to_string(i);
    NorvelleOp op;
    op.key = key;
    op.value = std::make_shared<const std::string>("{\"i\":" + std::to_string(i) + "}");
    op.flags = static_cast<uint32_t>(i);
    ASSERT_FALSE(worker->Admit(std::move(op)));
    if (i % 10 == 9) {
      NorvelleOp gone;
      gone.key = "gone" + std::to_string(i);
      gone.deleted = true;
      ASSERT_FALSE(worker->Admit(std::move(gone)));
    }
  }
  worker->Close();
  {
    const std::vector<Error> errors = reported.All();
    EXPECT_TRUE(errors.empty()) << errors.front().Message();
  }
  EXPECT_GE(worker->records(), 1u);
  EXPECT_LE(worker->records(), 3u);
  for (int i = 0; i < 300; ++i) {
    const std::string key = "r" + std::to_string(i);
    auto doc = bucket->Get(key);
    ASSERT_TRUE(doc) << key;
    EXPECT_EQ(doc->value, "{\"i\":" + std::to_string(i) + "}");
    EXPECT_EQ(doc->flags, static_cast<uint32_t>(i));
  }
  for (const auto& d : doomed) EXPECT_FALSE(bucket->Get(d.key)) << d.key;
}

// Callers that find the window full wait in line and are let in by the loop as room comes
// back, many at once: however many callers share a small window, every write is
// admitted, stored and decided, and no caller is left waiting.
TEST_F(WriteWorkerTest, CallersWaitingForAFullWindowAreAllLetIn) {
  SetFaults([](FaultSpec& f) { f.tmpfail_fraction = 0.1; });
  WritePoolSettings s = Quick();
  s.window = 8;
  ReportedErrors reported;
  auto worker = Make(s, reported.Handler());
  ASSERT_TRUE(worker);
  constexpr int kCallers = 6;
  constexpr int kEach = 150;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_FALSE(worker->Admit(Store("c" + std::to_string(c) + "-" + std::to_string(i))));
      }
    });
  }
  for (auto& t : callers) t.join();
  worker->Close();
  const std::vector<Error> errors = reported.All();
  EXPECT_TRUE(errors.empty()) << errors.front().Message();
  EXPECT_LE(worker->records(), 8u);
  auto bucket = cluster_->cluster()->FindBucket("beer");
  for (int c = 0; c < kCallers; ++c) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(bucket->Get("c" + std::to_string(c) + "-" + std::to_string(i))) << c << " " << i;
    }
  }
}

// A finished write's request is kept for a caller to let go of only while it fits within the
// pool's room for them: one larger than all of that room goes at once, even when nothing
// else is kept, and a small one after it is still kept.
TEST_F(WriteWorkerTest, KeptRequestsStayWithinThePoolsRoom) {
  auto shared = std::make_shared<Worker::Shared>();
  ReportedErrors reported;
  auto worker = Worker::Create(cluster_->KvUrl(0), "alice", "secret", "beer", nullptr,
                               WorkerOpMode::kSetDel, Quick(), shared, reported.Handler());
  ASSERT_TRUE(worker.ok()) << worker.error().Message();
  // A write gives its document's share back once it is finished, its request kept or not.
  utils::ReadAheadBudget documents(utils::ReadAheadBudget::kMaxBytes, 10);
  auto store = [&](const std::string& key, size_t size) {
    NorvelleOp op = Store(key);
    op.value = std::make_shared<const std::string>("\"" + std::string(size - 2, 'v') + "\"");
    op.share = documents.TryTake(size, 1);
    ASSERT_FALSE((*worker)->Admit(std::move(op)));
    ASSERT_TRUE(utils::Eventually([&] { return documents.HeldItems() == 0; })) << key;
  };
  store("large", Worker::Shared::kKeptBytes);
  EXPECT_LE(shared->kept.Held(), Worker::Shared::kKeptBytes);
  store("small", 100);
  EXPECT_GT(shared->kept.Held(), 0u);
  (*worker)->Close();
  const std::vector<Error> errors = reported.All();
  EXPECT_TRUE(errors.empty()) << errors.front().Message();
  EXPECT_TRUE(cluster_->cluster()->FindBucket("beer")->Get("large"));
}

// The connection's reader wakes the loop for the answers it has read before it waits for
// more: with attempt windows far beyond any test, a loop left asleep on an answer that
// came last in a read would never decide its write, and closing would hang.
TEST_F(WriteWorkerTest, TheLastAnswerOfAReadWakesTheLoop) {
  WritePoolSettings s = Quick();
  s.attempt_window = std::chrono::hours(1);
  s.retry_budget = std::chrono::hours(2);
  for (int n : {1, 7, 400}) {
    SCOPED_TRACE(n);
    ReportedErrors reported;
    auto worker = Make(s, reported.Handler());
    ASSERT_TRUE(worker);
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(worker->Admit(Store("last" + std::to_string(n) + "-" + std::to_string(i))));
    }
    worker->Close();
    const std::vector<Error> errors = reported.All();
    EXPECT_TRUE(errors.empty()) << errors.front().Message();
    EXPECT_TRUE(cluster_->cluster()->FindBucket("beer")->Get("last" + std::to_string(n) + "-" +
                                                             std::to_string(n - 1)));
  }
}

// The give-up after a budget of unanswered attempts names the budget.
TEST(OutOfTimeErrorTest, NamesTheBudgetAndIsTheFutureTimeOut) {
  struct Case {
    std::chrono::nanoseconds budget;
    std::string text;
  } cases[] = {
      {WritePoolSettings().retry_budget, "Timeout occurred (180 sec) on operation"},
      {60s, "Timeout occurred (60 sec) on operation"},
      {250ms, "Timeout occurred (0.25 sec) on operation"},
  };
  for (const Case& c : cases) {
    const Error err = OutOfTimeError(c.budget);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(err.Is(ErrFutureTimeout()));
  }
  // The time-out's own text is the default budget's.
  EXPECT_EQ(ErrFutureTimeout().Message(), "Timeout occurred (180 sec) on operation");
}

TEST(WorkerOpModeTest, ModesAndTheirOptionBits) {
  struct Case {
    WorkerOpMode mode;
    bool with_meta;
    uint32_t options;
  } cases[] = {
      {WorkerOpMode::kSetDel, false, 0x00},
      {WorkerOpMode::kMeta, true, 0x00},
      {WorkerOpMode::kMetaLastWriteWins, true, 0x02},
      {WorkerOpMode::kMetaSkipConflictResolution, true, 0x08},
      {WorkerOpMode::kMetaLastWriteWinsSkipConflictResolution, true, 0x0A},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WritesWithMeta(c.mode), c.with_meta) << static_cast<int64_t>(c.mode);
    EXPECT_EQ(MetaOptionsForMode(c.mode), c.options) << static_cast<int64_t>(c.mode);
  }
  EXPECT_EQ(static_cast<int64_t>(WorkerOpMode::kMetaLastWriteWinsSkipConflictResolution), 4);
}

}  // namespace
}  // namespace backup::norvelle
