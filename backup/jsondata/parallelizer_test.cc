// The JSON source's data step: its loader threads end before anything they use is released,
// on a reader's failure as on success.
#include "backup/jsondata/parallelizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "backup/plan/recording_callbacks_for_test.h"
#include "backup/utils/signal.h"

namespace backup::jsondata {
namespace {

using namespace std::chrono_literals;

constexpr int kDocs = 200;

// Queues kDocs documents, then, once a loader is busy with one, fails.
class FailingReader : public JSONReaderBase {
 public:
  explicit FailingReader(const utils::Signal* loader_busy) : loader_busy_(loader_busy) {}

  StepResult Step() override {
    if (!queued_) {
      queued_ = true;
      SetState(ReaderState::kReading);
      for (int i = 0; i < kDocs; ++i) Enqueue("{\"i\":" + std::to_string(i) + "}");
      return {true, {}};
    }
    EXPECT_TRUE(loader_busy_->WaitFor(60s));
    SetState(ReaderState::kFinished);
    failed.Close();
    return {false, utils::NewError("read failed")};
  }

  utils::Signal failed;

 private:
  const utils::Signal* loader_busy_;
  bool queued_ = false;
};

// Holds every loader inside Mutation until the gate opens, and hands what it gets to a
// recorder; records whether it was closed while a loader was still inside.
class GatedSink : public plan::DataCallbacks {
 public:
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value) override {
    ++inside;
    busy.Close();
    EXPECT_TRUE(gate.WaitFor(60s));
    utils::Error e = recorded.Mutation(seqno, revseqno, cas, flags, expiry, locktime, datatype,
                                       vbid, std::move(key), std::move(value));
    --inside;
    return e;
  }
  utils::Error Close() override {
    if (inside.load() != 0) closed_while_loading = true;
    return recorded.Close();
  }
  utils::Error Deletion(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t, uint16_t,
                        std::string, std::string) override {
    return {};
  }
  utils::Error Expiration(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t, uint16_t,
                          std::string, std::string) override {
    return {};
  }
  utils::Error PersistFailoverLog(uint16_t, const value::FailoverLog&) override { return {}; }
  utils::Error SnapshotMarker(uint64_t, uint64_t, uint16_t) override { return {}; }

  plan::RecordingCallbacks recorded;
  utils::Signal busy, gate;
  std::atomic<int> inside{0};
  std::atomic<bool> closed_while_loading{false};
};

TEST(ParallelizerTest, AReaderErrorWaitsForTheLoadersBeforeClosing) {
  auto sink = std::make_shared<GatedSink>();
  utils::Error result;
  utils::Signal returned;
  {
    FailingReader reader(&sink->busy);
    Parallelizer step(3, &reader, KeyFunction(), sink, nullptr);
    std::thread driver([&] {
      result = step.Execute();
      returned.Close();
    });
    EXPECT_TRUE(reader.failed.WaitFor(60s));
    // The reader has failed while loaders are held: the step must still be waiting for them.
    // (A step that did not wait would return at once; a slow machine can only hide that.)
    EXPECT_FALSE(returned.WaitFor(50ms));
    sink->gate.Close();
    driver.join();
  }  // the reader goes here; a loader still running would now read freed memory
  EXPECT_EQ(result.Message(), "read failed");
  EXPECT_EQ(sink->recorded.Closes(), 1);
  EXPECT_FALSE(sink->closed_while_loading.load());
  EXPECT_FALSE(sink->recorded.DocumentAfterClose());
  // What was queued before the failure is still loaded.
  EXPECT_EQ(sink->recorded.Mutations().size(), static_cast<size_t>(kDocs));
}

}  // namespace
}  // namespace backup::jsondata
