#pragma once

#include <string>

#include "backup/utils/error.h"
#include "backup/utils/result.h"

namespace backup::jsondata {

// "Invalid scheme error for `%s`, expected %s": a dataset address whose scheme
// the reader does not take.
class InvalidSchemeError : public utils::ErrorObject {
 public:
  InvalidSchemeError(std::string uri, std::string schemes)
      : uri_(std::move(uri)), schemes_(std::move(schemes)) {}
  std::string Message() const override;
  const std::string& uri() const { return uri_; }

 private:
  std::string uri_;
  std::string schemes_;
};

// The path a reader of one file opens for the dataset address `uri`: the
// address without its first seven characters ("file://"), whatever they are;
// empty for a shorter one, which then fails to open.
std::string PathAfterScheme(const std::string& uri);

// The path of a dataset address the readers of one file (JSON lines, JSON
// list, CSV) take: it must parse as a URI, with the scheme file in any case;
// the error is the one the reader gives. The only place these rules live.
utils::Result<std::string> DatasetPath(const std::string& uri);

}  // namespace backup::jsondata
