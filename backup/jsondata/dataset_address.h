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

// The path of the file that a dataset address of the readers of one file
// (JSON lines, JSON list, CSV) names: the address must parse as a URI with
// the scheme file, and begin with "file://" (both in any case); the path is
// the address without those seven characters, the rest taken as it stands
// (file://data.json is data.json; a host, escapes, a query or a fragment are
// part of the path). An address with the scheme file that does not begin with
// "file://" (file:data.json, file:/x) is refused like any other scheme: the
// rule would make another path of it. The errors are the readers'. The only
// place these rules live.
utils::Result<std::string> DatasetPath(const std::string& uri);

}  // namespace backup::jsondata
