#include "backup/utils/flush_on_exit.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace backup::utils {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<const FlushOnExit*> writers;
};

Registry& TheRegistry() {
  // Never destroyed: a writer may leave the list while the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

FlushOnExit::FlushOnExit(Flush flush, std::thread::id writer_thread)
    : flush_(std::move(flush)), writer_thread_(writer_thread) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.writers.push_back(this);
}

FlushOnExit::~FlushOnExit() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.writers.erase(std::remove(r.writers.begin(), r.writers.end(), this), r.writers.end());
}

void FlushOnExit::FlushAll(std::chrono::steady_clock::time_point deadline) {
  Registry& r = TheRegistry();
  // Held throughout, so no writer leaves the list (and goes away) mid-flush.
  std::lock_guard lock(r.mu);
  const std::thread::id caller = std::this_thread::get_id();
  for (const FlushOnExit* writer : r.writers) {
    // Its thread is here, not writing out: what it holds stays there.
    if (writer->writer_thread_ == caller) continue;
    writer->flush_(deadline);
  }
}

}  // namespace backup::utils
