// The JSON source's data step: its loader threads end before anything they use is released,
// on a reader's failure as on success.
#include "backup/jsondata/parallelizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "backup/jsondata/drain_reader_for_test.h"
#include "backup/jsondata/list_reader.h"
#include "backup/plan/data_callbacks_wrapper.h"
#include "backup/plan/errors.h"
#include "backup/plan/recording_callbacks_for_test.h"
#include "backup/utils/signal.h"
#include "backup/utils/temp_dir_for_test.h"
#include "nvlog/log_capture_for_test.h"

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
class GatedSink : public plan::DataCallbacksWrapper {
 public:
  explicit GatedSink(std::shared_ptr<plan::RecordingCallbacks> recorder =
                         std::make_shared<plan::RecordingCallbacks>())
      : DataCallbacksWrapper(recorder), recorded(std::move(recorder)) {}

  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value,
                        utils::ReadAheadBudget::Share share) override {
    ++inside;
    busy.Close();
    EXPECT_TRUE(gate.WaitFor(60s));
    utils::Error e =
        DataCallbacksWrapper::Mutation(seqno, revseqno, cas, flags, expiry, locktime, datatype,
                                       vbid, std::move(key), std::move(value), std::move(share));
    --inside;
    return e;
  }
  utils::Error Close() override {
    if (inside.load() != 0) closed_while_loading = true;
    return DataCallbacksWrapper::Close();
  }

  const std::shared_ptr<plan::RecordingCallbacks> recorded;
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
  EXPECT_EQ(sink->recorded->Closes(), 1);
  EXPECT_FALSE(sink->closed_while_loading.load());
  EXPECT_FALSE(sink->recorded->DocumentAfterClose());
  // What was queued before the failure is still loaded.
  EXPECT_EQ(sink->recorded->Mutations().size(), static_cast<size_t>(kDocs));
}

// The list reader cuts elements by their brackets alone and the loaders check
// them: with the first element that is not JSON anywhere in the list, in any
// batch, whatever the loaders and however the batches fall, exactly the elements
// before it are loaded (valid JSON that is no object among them fails on its
// own), the decoder's complaint is logged once, and the step fails as the list
// reader fails; nothing after it is loaded or read as far as the limit.
TEST(ParallelizerTest, ListLoadsExactlyTheElementsBeforeTheFirstInvalidOne) {
  const int n = 40;
  utils::TempDir dir;
  auto key = MakeKeyFunction("%id%");
  ASSERT_TRUE(key.ok());
  for (int bad = 0; bad <= n; ++bad) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
      if (i) list += ", ";
      if (i == bad) {
        list += "{\"id\":\"bad\",\"v\":[1,2}]";  // brackets balance, the JSON does not
      } else if (i % 7 == 3) {
        list += "[\"not an object\"]";
      } else {
        list += "{\"id\":\"k" + std::to_string(i) + "\",\"s\":\"]}\\\"\"}";
      }
    }
    list += "]";
    auto path = dir.Write("in.json", list);
    std::map<std::string, std::string> want;
    bool not_objects = false;
    for (int i = 0; i < std::min(bad, n); ++i) {
      if (i % 7 == 3) {
        not_objects = true;
        continue;
      }
      want["k" + std::to_string(i)] = "{\"id\":\"k" + std::to_string(i) + "\",\"s\":\"]}\\\"\"}";
    }
    for (int threads : {1, 3}) {
      for (size_t batch : {1, 2, 5, 64}) {
        for (uint64_t limit : {0, n - 2}) {
          std::string where = "bad " + std::to_string(bad) + " threads " + std::to_string(threads) +
                              " batch " + std::to_string(batch) + " limit " + std::to_string(limit);
          nvlog::LogCapture logs;
          ListReader reader(OpenedFile(path), limit, 0, 7);
          reader.set_batch_limits({batch, 1000, 1 << 20});
          auto sink = std::make_shared<plan::RecordingCallbacks>();
          Parallelizer step(threads, &reader, *key, sink, nullptr);
          utils::Error result = step.Execute();
          int kept = limit == 0 ? n : static_cast<int>(limit);
          std::map<std::string, std::string> expected = want;
          if (bad >= kept) {
            expected.clear();
            for (const auto& [k, v] : want) {
              if (std::stoi(k.substr(1)) < kept) expected[k] = v;
            }
          }
          ASSERT_EQ(sink->ByKey(), expected) << where;
          ASSERT_EQ(sink->Closes(), 1) << where;
          if (bad < kept) {
            ASSERT_NE(result.As<InvalidJsonFormatError>(), nullptr) << where << result.Message();
            EXPECT_TRUE(logs.Contains("invalid character '}' after array element")) << where;
            EXPECT_FALSE(logs.Contains("Stopping dataset read")) << where;
          } else if (not_objects) {
            EXPECT_TRUE(result == plan::TransferError()) << where << result.Message();
          } else {
            EXPECT_TRUE(result.ok()) << where << result.Message();
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace backup::jsondata
