#pragma once

#include <chrono>
#include <functional>

namespace backup::utils {

// FlushOnExit is one writer's place in the process-wide list of what holds
// output on its way to a file, so that a run ended early (interrupted) can
// have each writer hand what it holds to its file before the process ends. A
// writer holds its FlushOnExit for as long as it may hold output; creating
// one enters the list, destroying it leaves the list (waiting while FlushAll
// runs). Any thread may create, destroy or call FlushAll.
class FlushOnExit {
 public:
  // `flush` stops its writer taking more, writes out what it holds and
  // returns when that is done or `deadline` has passed, whichever is first.
  using Flush = std::function<void(std::chrono::steady_clock::time_point deadline)>;

  explicit FlushOnExit(Flush flush);
  ~FlushOnExit();
  FlushOnExit(const FlushOnExit&) = delete;
  FlushOnExit& operator=(const FlushOnExit&) = delete;

  // Flushes every writer in the list, in the order they entered it, all by
  // `deadline`. Meant for the way out of the process: the writers take
  // nothing more afterwards.
  static void FlushAll(std::chrono::steady_clock::time_point deadline);

 private:
  Flush flush_;
};

}  // namespace backup::utils
