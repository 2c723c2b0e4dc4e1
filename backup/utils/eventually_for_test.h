#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace backup::utils {

// How long a test waits for something that an idle machine does at once. A loaded
// machine (a sanitizer build, other suites on the same cores) never comes near it, so
// a test that runs out of it has found a fault, not a slow machine.
inline constexpr std::chrono::seconds kTestPatience{60};

// Waits until `condition` holds, polling it, within `bound`; false when it never did.
// Test code only.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = kTestPatience) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace backup::utils
