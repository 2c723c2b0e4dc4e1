#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/utils/error.h"
#include "nvjson/record.h"

namespace nvkit {

// One error of the query service's answer. As an error its text is "[code] msg".
struct ZqlErrorEntry {
  std::uint32_t Code = 0;
  std::string Message;
};
const nvjson::Fields<ZqlErrorEntry>& JsonFields(const ZqlErrorEntry*);

struct ZqlResponseMetrics {
  std::string ElapsedTime;
  std::string ExecutionTime;
  std::uint64_t ResultCount = 0;
  std::uint64_t ResultSize = 0;
  std::uint64_t MutationCount = 0;
  std::uint64_t SortCount = 0;
  std::uint64_t ErrorCount = 0;
  std::uint64_t WarningCount = 0;
};
const nvjson::Fields<ZqlResponseMetrics>& JsonFields(const ZqlResponseMetrics*);

// The query service's answer body; members it leaves out stay empty.
struct ZqlResponse {
  std::string RequestId;
  std::string ClientContextId;
  std::vector<nvjson::RawValue> Results;  // the rows, unparsed
  std::vector<ZqlErrorEntry> Errors;
  std::string Status;
  ZqlResponseMetrics Metrics;
};
const nvjson::Fields<ZqlResponse>& JsonFields(const ZqlResponse*);

// The single row of a PREPARE answer.
struct ZqlPrepData {
  std::string EncodedPlan;
  std::string Name;
};
const nvjson::Fields<ZqlPrepData>& JsonFields(const ZqlPrepData*);

// "[%d] %s" of one query-service error. Immutable.
class ZqlError final : public backup::utils::ErrorObject {
 public:
  explicit ZqlError(ZqlErrorEntry entry) : entry_(std::move(entry)) {}
  std::uint32_t Code() const { return entry_.Code; }
  const std::string& Msg() const { return entry_.Message; }
  std::string Message() const override;

 private:
  ZqlErrorEntry entry_;
};

// The query service's error list (never empty); its text is that of the first error.
// Immutable.
class ZqlMultiError final : public backup::utils::ErrorObject {
 public:
  explicit ZqlMultiError(std::vector<ZqlErrorEntry> errors) : errors_(std::move(errors)) {}
  const std::vector<ZqlErrorEntry>& Errors() const { return errors_; }
  // The code of the first error.
  std::uint32_t Code() const { return errors_.empty() ? 0 : errors_.front().Code; }
  std::string Message() const override;

 private:
  std::vector<ZqlErrorEntry> errors_;
};

// An HTTP-level failure of a service: "<message> - <reason>". Immutable.
class ViewError final : public backup::utils::ErrorObject {
 public:
  ViewError(std::string message, std::string reason)
      : message_(std::move(message)), reason_(std::move(reason)) {}
  const std::string& message() const { return message_; }
  const std::string& reason() const { return reason_; }
  std::string Message() const override { return message_ + " - " + reason_; }

 private:
  std::string message_;
  std::string reason_;
};

}  // namespace nvkit
