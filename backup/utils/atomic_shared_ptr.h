#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace backup::utils {

// AtomicSharedPtr is a holder of one shared object that threads replace and
// read as a whole: a reader gets the old or the new object, never a mixture,
// and keeps it alive for as long as it holds the copy. A small mutex guards the
// pointer for the length of one copy; unlike libstdc++'s atomic<shared_ptr>,
// whose lock bit ThreadSanitizer cannot see, every access is checkable. Any
// thread may call any method.
template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    // The old object is released outside the lock: its destructor may be long.
    std::shared_ptr<T> old = exchange(std::move(value));
  }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
    return value;
  }

  // Installs `desired` when the holder still holds `expected`; otherwise
  // `expected` becomes what it holds. True when it installed.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      if (value_ != expected) {
        expected = value_;
        return false;
      }
      old = std::exchange(value_, std::move(desired));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace backup::utils
