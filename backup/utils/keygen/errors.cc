/*
 * Builds each key-generation error's message from its stored fields; the expression error shows
 * the byte offset as stored, counted from 0.
 */
#include "backup/utils/keygen/errors.h"

#include <fmt/format.h>

namespace backup::utils::keygen {

std::string KeyGenExpressionError::Message() const {
  return fmt::format("Error in key expression at char {}, {}", index_, reason_);
}

std::string KeyGenEmptyExprError::Message() const {
  return "Key generator contains an empty expression";
}

std::string KeyGenError::Message() const {
  return "Key generation for document failed, " + reason_;
}

}  // namespace backup::utils::keygen
