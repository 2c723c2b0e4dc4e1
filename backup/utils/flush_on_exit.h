#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace backup::utils {

// FlushOnExit is one writer's place in the process-wide list of what holds
// output on its way to a file, so that a run ended early (interrupted) can
// have each writer hand what it holds to its file before the process ends. A
// writer holds its FlushOnExit for as long as it may hold output; creating
// one enters the list, destroying it leaves the list (waiting while FlushAll
// runs). A writer whose flush waits for a thread of its own names it: a run
// that ends on that very thread (its write failed) skips that writer, whose
// flush would wait for its caller. Any thread may create, destroy or call
// FlushAll.
class FlushOnExit {
 public:
  // `flush` stops its writer taking more, writes out what it holds and
  // returns when that is done or `deadline` has passed, whichever is first.
  using Flush = std::function<void(std::chrono::steady_clock::time_point deadline)>;

  // `writer_thread`: the thread `flush` waits for, if any.
  explicit FlushOnExit(Flush flush, std::thread::id writer_thread = {});
  ~FlushOnExit();
  FlushOnExit(const FlushOnExit&) = delete;
  FlushOnExit& operator=(const FlushOnExit&) = delete;

  // Flushes every writer in the list, in the order they entered it, all by
  // `deadline`, but the one whose thread calls. Meant for the way out of the
  // process: the writers take nothing more afterwards.
  static void FlushAll(std::chrono::steady_clock::time_point deadline);

 private:
  Flush flush_;
  std::thread::id writer_thread_;
};

}  // namespace backup::utils
