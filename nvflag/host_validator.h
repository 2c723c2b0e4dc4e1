#pragma once

#include <string>

#include "backup/utils/error.h"
#include "nvflag/value.h"

namespace nvflag {

// A refused cluster address: the reason, then the accepted patterns.
class HostNameError final : public backup::utils::ErrorObject {
 public:
  explicit HostNameError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override;
  const std::string& msg() const { return msg_; }

 private:
  std::string msg_;
};

// Checks the cluster address held by `value` and, when it is accepted, replaces
// it with the normalised address ("http://host:8091" and the like). Passwords in
// the address never appear in the error text (masked as "***").
Error HostValidator(Value& value);

}  // namespace nvflag
