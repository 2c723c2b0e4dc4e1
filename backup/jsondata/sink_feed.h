#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "backup/plan/data_callbacks.h"
#include "backup/utils/error.h"

namespace backup::jsondata {

// SinkFeed is the way the loaders of one data step of a file source hand documents to
// the sink, and how the step ends once the sink has given up on them: the sink tells
// so (DataCallbacks::WatchGiveUp), or refuses a document as closed (SinkClosedError()).
// Its close error is then the run's outcome and it takes nothing more, so that refusal
// is no failure of the document: the feed stops the reading (`stop_reading`, once),
// hands nothing more on, and the last loader to end closes the sink. If the reading
// thread is then still inside the reader, perhaps waiting for input that never comes,
// the run ends without it (utils::EndRunEarly) with the sink's close error. Any other
// refusal is the document's, for the caller to report.
//
// It borrows the callbacks, which must outlive it, and lives for one data step. The
// loader threads (`loaders` of them, each ending with LoaderEnded) call HandOn, GaveUp
// and LoaderEnded; the sink's threads its watch; the reading thread BeginRead, EndRead
// and, once every loader has ended, Close.
class SinkFeed {
 public:
  SinkFeed(plan::DataCallbacks& callbacks, int loaders, std::function<void()> stop_reading);
  ~SinkFeed();
  SinkFeed(const SinkFeed&) = delete;
  SinkFeed& operator=(const SinkFeed&) = delete;

  // Hands a document on with its budget share unless the sink gave up (the share then
  // goes back at once). Returns the sink's refusal of the document, none when the
  // refusal was the give-up.
  utils::Error HandOn(uint16_t vbid, std::string key, std::string value,
                      utils::ReadAheadBudget::Share share);
  bool GaveUp() const { return gave_up_.load(std::memory_order_acquire); }
  // One loader has ended, and hands the sink no more documents.
  void LoaderEnded();

  // Around each read of the input: BeginRead answers false once the sink gave up, and
  // nothing more is to be read.
  bool BeginRead();
  void EndRead();
  // The sink's close result, closing it unless the last loader did; once the sink gave
  // up, never success: its refusal stands in when closing reported nothing.
  utils::Error Close();

 private:
  enum class Reading { kIdle, kInside, kClosed };

  // `refusal`: how the sink said so.
  void GiveUp(const utils::Error& refusal);
  void CloseAfterGiveUp();

  plan::DataCallbacks& callbacks_;
  std::atomic<int> loaders_;
  const std::function<void()> stop_reading_;
  std::atomic<bool> gave_up_{false};
  // Whether the reading thread is inside the reader, until the sink is closed after the
  // give-up; apart from the give-up flag, which every document reads.
  alignas(64) std::atomic<Reading> reading_{Reading::kIdle};
  std::once_flag stopped_;
  std::mutex mu_;
  utils::Error refusal_;  // the give-up's; guarded by mu_
  utils::Error closed_;   // the close result once closed; guarded by mu_
  bool closed_set_ = false;
};

}  // namespace backup::jsondata
