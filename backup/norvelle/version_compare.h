#pragma once

#include <string_view>

namespace backup::norvelle {

// Compares two server versions as dotted numbers ("10.0.0" is newer than "5.0.0"):
// negative, zero or positive as a is older than, equal to or newer than b. Missing
// components count as 0 ("5.0" equals "5.0.0"); a component that is not a plain number
// is compared by its leading digits, then as text. Pure; safe from any thread.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace backup::norvelle
