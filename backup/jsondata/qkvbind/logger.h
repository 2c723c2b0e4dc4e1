#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace backup::jsondata::qkvbind {

using LogArgs = std::vector<std::string>;

// Logger is where the binding writes its traces: a format text and its
// arguments already rendered as text. Implementations must accept calls from
// any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view format, const LogArgs& args) = 0;
  virtual void Errorf(std::string_view format, const LogArgs& args) = 0;
  virtual void Fatalf(std::string_view format, const LogArgs& args) = 0;
  virtual void Infof(std::string_view format, const LogArgs& args) = 0;
  virtual void Tracef(std::string_view format, const LogArgs& args) = 0;
  virtual void Warnf(std::string_view format, const LogArgs& args) = 0;
};

// Dummy drops everything.
class Dummy : public Logger {
 public:
  void Debugf(std::string_view, const LogArgs&) override {}
  void Errorf(std::string_view, const LogArgs&) override {}
  void Fatalf(std::string_view, const LogArgs&) override {}
  void Infof(std::string_view, const LogArgs&) override {}
  void Tracef(std::string_view, const LogArgs&) override {}
  void Warnf(std::string_view, const LogArgs&) override {}
};

// The binding's logger: a Dummy from program start. Tests may swap it through
// SetLogForTesting (not thread-safe against concurrent logging).
Logger& Log();
void SetLogForTesting(Logger* logger);  // nullptr restores the Dummy

}  // namespace backup::jsondata::qkvbind
