#pragma once
#include <optional>
#include <string>

namespace backup::jsondata {

// The exported form of a document with its key added in the field `field` (the export's
// --include-key): the value written anew with that field set, members sorted at every
// level (nvjson::ReencodeWithText, which builds no tree however deep the value), or
// nullopt after the warning that skips a value that is not a JSON object (null
// included). Either way `value` is given back first, so that a caller about to wait on
// a full queue holds only what it queues. Safe from any thread.
std::optional<std::string> WithKeyField(const std::string& field, const std::string& key,
                                        std::string value);

}  // namespace backup::jsondata
