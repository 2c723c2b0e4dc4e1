#include "backup/jsondata/dataset_address.h"

#include <strings.h>

#include "backup/utils/url.h"

namespace backup::jsondata {
namespace {

constexpr char kFileScheme[] = "file://";
constexpr size_t kFileSchemeSize = sizeof kFileScheme - 1;

}  // namespace

std::string InvalidSchemeError::Message() const {
  return "Invalid scheme error for `" + uri_ + "`, expected " + schemes_;
}

utils::Result<std::string> DatasetPath(const std::string& uri) {
  auto parsed = utils::ParseUrl(uri);
  if (!parsed.ok()) return parsed.error();
  // The parsed scheme alone would pass "file:data.json"; the prefix check refuses it, because
  // cutting seven characters would leave another path.
  if (parsed->scheme != "file" || uri.size() < kFileSchemeSize ||
      ::strncasecmp(uri.c_str(), kFileScheme, kFileSchemeSize) != 0) {
    return utils::MakeError<InvalidSchemeError>(uri, kFileScheme);
  }
  return uri.substr(kFileSchemeSize);
}

}  // namespace backup::jsondata
