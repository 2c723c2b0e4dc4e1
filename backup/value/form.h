#pragma once

#include <string>
#include <utility>
#include <vector>

namespace backup::value {

// A URL-encoded form under construction: pairs in the order added. Encode writes
// the keys in ascending byte order, each key's values in the order added, with
// keys and values escaped as query components (space as "+").
class Form {
 public:
  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Escapes one query component: letters, digits and "-_.~" stay, space becomes "+",
// every other byte is %XX with upper-case hex digits.
std::string QueryEscape(const std::string& s);

}  // namespace backup::value
