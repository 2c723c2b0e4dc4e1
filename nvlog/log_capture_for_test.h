#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nvlog/nvlog.h"

namespace nvlog {

// LogCapture collects every log line, without timestamps and from the info
// level up, while it is alive, then sends the log to standard error again.
// Lines may come from any thread. Test code only.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    DisableTime();
    SetLevel(kInfo);
    SetOutput(sink_);
  }
  ~LogCapture() { SetOutput(std::make_shared<FdWriter>(2)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  std::string All() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  bool Contains(std::string_view text) const { return All().find(text) != std::string::npos; }

 private:
  struct Sink : Writer {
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

}  // namespace nvlog
