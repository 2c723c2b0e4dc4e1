#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nvkitcore/logging.h"

namespace nvkitcore {

// CapturingLogger records every line handed to the package's logging hook.
// Install it for one test with ScopedLogger; safe from any thread.
class CapturingLogger : public Logger {
 public:
  backup::utils::Error Log(LogLevel level, int /*caller_offset*/,
                           std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(level, std::string(message));
    return fail_with_;
  }
  std::vector<std::pair<LogLevel, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void FailWith(backup::utils::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_with_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
  backup::utils::Error fail_with_;
};

class ScopedLogger {
 public:
  ScopedLogger() : logger_(std::make_shared<CapturingLogger>()) { SetLogger(logger_); }
  ~ScopedLogger() { SetLogger(nullptr); }
  CapturingLogger& operator*() { return *logger_; }
  CapturingLogger* operator->() { return logger_.get(); }

 private:
  std::shared_ptr<CapturingLogger> logger_;
};

}  // namespace nvkitcore
