#include "backup/utils/flush_on_exit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/utils/signal.h"
#include "backup/utils/thread.h"

namespace backup::utils {
namespace {

// A run that ends on a writer's own thread (its write failed) flushes every
// other writer and skips that one, whose flush waits for that very thread;
// from any other thread, every writer is flushed.
TEST(FlushOnExitTest, TheWriterWhoseThreadEndsTheRunIsSkipped) {
  std::mutex mu;
  std::vector<std::string> flushed;
  auto flush = [&](std::string name) {
    return [&, name](std::chrono::steady_clock::time_point) {
      std::lock_guard lock(mu);
      flushed.push_back(name);
    };
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  FlushOnExit plain(flush("plain"));
  Signal entered;
  Signal done;
  Thread writer("writer", [&] {
    FlushOnExit own(flush("own"), std::this_thread::get_id());
    FlushOnExit::FlushAll(deadline);
    entered.Close();
    done.Wait();
  });
  entered.Wait();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(flushed, std::vector<std::string>({"plain"}));
    flushed.clear();
  }
  FlushOnExit::FlushAll(deadline);
  done.Close();
  writer.Join();
  EXPECT_EQ(flushed, std::vector<std::string>({"plain", "own"}));
}

}  // namespace
}  // namespace backup::utils
