/*
 * Sends all nvlog output into an in-memory list while alive, so tests can assert on what was
 * logged. Writes and reads share one mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nvlog/nvlog.h"

namespace backup::norvelle::testutil {

// Collects every log line while alive, then puts standard error back. Test code only.
class LogCapture {
 public:
  // Timestamps are turned off and the level set to info so lines compare exactly. The destructor
  // does not restore either setting.
  LogCapture() : sink_(std::make_shared<Sink>()) {
    nvlog::DisableTime();
    nvlog::SetLevel(nvlog::kInfo);
    nvlog::SetOutput(sink_);
  }
  // Output goes back to file descriptor 2, standard error.
  ~LogCapture() { nvlog::SetOutput(std::make_shared<nvlog::FdWriter>(2)); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  std::string All() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }

 private:
  struct Sink : nvlog::Writer {
    int64_t Write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      lines.emplace_back(bytes);
      return static_cast<int64_t>(bytes.size());
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace backup::norvelle::testutil
