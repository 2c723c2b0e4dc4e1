#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/plan/sink.h"
#include "backup/utils/read_ahead.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// JsonSink is the export's sink: it writes the documents of the one bucket to
// one file through the writer of the chosen format ("lines": JsonLineCallbacks,
// "list": JsonListCallbacks), keeps the data ranges the plan hands it, and
// ignores settings, restrictions and definitions. It shares the writer with
// whoever streams into it; the writer's Close writes the documents out, and
// the cluster-complete step, which only a run that succeeds reaches, finishes
// the file (a list gets its "]"). The plan calls its operations from its one
// thread.
class JsonSink final : public plan::Sink {
 public:
  // `finish` ends the file at the cluster-complete step; none for a file that
  // Close ends.
  explicit JsonSink(std::shared_ptr<plan::DataCallbacks> callbacks,
                    std::function<utils::Error()> finish = {})
      : callbacks_(std::move(callbacks)), finish_(std::move(finish)) {}

  utils::Error BucketConfig(const std::string&, const std::string&, bool,
                            std::shared_ptr<value::BucketSettings>) override {
    return {};
  }
  utils::Error ClusterComplete() override {
    complete_ = true;
    return finish_ ? finish_() : utils::Error();
  }
  utils::Error ClusterConfig(const std::any&) override { return {}; }
  utils::Error DataRange(const std::string&, const std::string&,
                         const value::DataRanges& ranges) override {
    data_range_ = ranges;
    return {};
  }
  utils::Error FullText(const std::string&, const std::string&,
                        const std::vector<value::FullTextIndex>&) override {
    return {};
  }
  utils::Error GSI(const std::string&, const std::string&,
                   std::shared_ptr<value::GSIIndexes>) override {
    return {};
  }
  utils::Result<std::shared_ptr<plan::DataCallbacks>> GetDataCallbacks(
      const std::string&, const std::string&) override {
    return callbacks_;
  }
  utils::Result<value::DataRanges> GetDataRange(const std::string&, const std::string&) override {
    return data_range_;
  }
  utils::Error Query(const std::string&, const std::string&,
                     const std::vector<value::ZQLQuery>&) override {
    return {};
  }
  // Every restriction is accepted: a file takes whatever the cluster has.
  utils::Error Restrictions(const std::string&, const std::string&,
                            std::shared_ptr<value::Restrictions>) override {
    return {};
  }
  utils::Error UpdatePlan(plan::Plan&) override { return {}; }
  utils::Error Views(const std::string&, const std::string&, std::vector<value::DDoc>&) override {
    return {};
  }

  bool complete() const { return complete_; }

 private:
  std::shared_ptr<plan::DataCallbacks> callbacks_;
  std::function<utils::Error()> finish_;
  value::DataRanges data_range_;
  bool complete_ = false;
};

// Whether `format` names an output format of the export: "lines" or "list",
// compared exactly. Otherwise the error CreateJsonSink gives for it.
utils::Error CheckJsonSinkFormat(const std::string& format);

// Creates the sink for `format` with its output file at `path` (created or
// truncated, write-only, mode 0660) and starts the writer thread. `include_key`
// names the field that receives each document's key; empty for none. An unknown
// format is refused before any file is touched: InvalidJsonFormatError
// ("Input JSON is invalid, `<format>` is not a valid format type"). A file that
// cannot be created, or whose mode cannot be set, gives that error. The documents
// come with shares of `read_ahead`'s budget, which the writer keeps until it has
// written them (see LineFileWriter).
utils::Result<std::shared_ptr<JsonSink>> CreateJsonSink(const std::string& path,
                                                        const std::string& format,
                                                        const std::string& include_key,
                                                        utils::ReadAhead read_ahead = {});

}  // namespace backup::jsondata
