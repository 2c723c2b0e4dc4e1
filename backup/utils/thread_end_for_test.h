#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace backup::utils {

// Marks the end of the thread that calls Arm: the flag turns true only as that thread
// exits, a while after its body has returned, so a test that finds it still false has
// caught its owner going on before the thread was joined. A joined thread always shows
// true, however slow the machine.
class ThreadEndMarker {
 public:
  static void Arm(std::atomic<bool>* ended) { Slot().ended_ = ended; }

  ~ThreadEndMarker() {
    if (ended_ == nullptr) return;
    // Widens the window between the body's return and the thread's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended_->store(true);
  }

 private:
  static ThreadEndMarker& Slot() {
    thread_local ThreadEndMarker marker;
    return marker;
  }
  std::atomic<bool>* ended_ = nullptr;
};

}  // namespace backup::utils
