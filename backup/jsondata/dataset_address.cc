#include "backup/jsondata/dataset_address.h"

#include "backup/utils/url.h"

namespace backup::jsondata {

std::string InvalidSchemeError::Message() const {
  return "Invalid scheme error for `" + uri_ + "`, expected " + schemes_;
}

std::string PathAfterScheme(const std::string& uri) {
  return uri.size() < 7 ? std::string() : uri.substr(7);
}

utils::Result<std::string> DatasetPath(const std::string& uri) {
  auto parsed = utils::ParseUrl(uri);
  if (!parsed.ok()) return parsed.error();
  if (parsed->scheme != "file") return utils::MakeError<InvalidSchemeError>(uri, "file://");
  return PathAfterScheme(uri);
}

}  // namespace backup::jsondata
