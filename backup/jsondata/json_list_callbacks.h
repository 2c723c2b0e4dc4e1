#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backup/plan/data_callbacks.h"
#include "backup/utils/atomic_bool.h"
#include "backup/utils/blocking_queue.h"
#include "backup/utils/file.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// JsonListCallbacks writes the documents it receives to a file as one JSON
// array: "[", the values in queue order separated by "," and a line feed, then
// "]"; no documents give "[]". Only JSON objects (and null, kept as it came)
// are written, byte for byte as received; with `include_key` each object gets
// its key in that field and is encoded anew (a null is then skipped).
//
// It owns the file and one writer thread behind a queue of 5000 values; the
// thread writes through a 64 MiB buffer and, once Close is asked for, ends when
// a 250 ms wait finds nothing more queued. Mutation may be called from any
// number of threads at once and waits while the queue is full; Close once,
// after the last Mutation (later calls report SinkClosedError()).
class JsonListCallbacks final : public plan::DataCallbacks {
 public:
  static constexpr size_t kQueueCapacity = 5000;
  static constexpr size_t kBufferSize = size_t{64} << 20;

  ~JsonListCallbacks() override;
  JsonListCallbacks(const JsonListCallbacks&) = delete;
  JsonListCallbacks& operator=(const JsonListCallbacks&) = delete;

  // Drains the queue, writes "]", flushes and closes the file: DiskWriteError()
  // when any write failed, else the result of closing the file.
  utils::Error Close() override;
  utils::Error Deletion(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t, uint16_t,
                        std::string, std::string) override {
    return {};
  }
  utils::Error Expiration(uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t, uint16_t,
                          std::string, std::string) override {
    return {};
  }
  utils::Error Mutation(uint64_t seqno, uint64_t revseqno, uint64_t cas, uint32_t flags,
                        uint32_t expiry, uint32_t locktime, uint8_t datatype, uint16_t vbid,
                        std::string key, std::string value) override;
  utils::Error PersistFailoverLog(uint16_t, const value::FailoverLog&) override { return {}; }
  utils::Error SnapshotMarker(uint64_t, uint64_t, uint16_t) override { return {}; }

 private:
  friend utils::Result<std::shared_ptr<JsonListCallbacks>> CreateJsonListCallbacks(
      const std::string& path, const std::string& include_key);
  JsonListCallbacks(utils::File file, std::string path, std::string include_key);
  void Run();

  utils::File file_;
  std::string path_;
  std::string include_key_;
  utils::AtomicBool complete_;  // producers are done
  utils::BlockingQueue<std::string> queue_{kQueueCapacity};
  utils::BlockingQueue<bool> wait_{1};  // the writer thread's one report: did a write fail
  std::thread thread_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
};

// Creates (or truncates) the file at `path`, read-write with mode 0660, and
// starts its writer thread; the error of opening the file otherwise.
utils::Result<std::shared_ptr<JsonListCallbacks>> CreateJsonListCallbacks(
    const std::string& path, const std::string& include_key);

}  // namespace backup::jsondata
