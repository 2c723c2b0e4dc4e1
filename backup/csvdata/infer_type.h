#pragma once
#include <string_view>

#include "nvjson/value.h"

namespace backup::csvdata {

// The value a CSV cell stands for when types are inferred, first match
// winning: an unsigned 64-bit integer, a decimal floating-point number within
// the double range, a boolean word, else the text itself. Only numbers JSON can
// hold are made: NaN and infinity spellings stay text. Integers a double cannot
// hold exactly keep their digits. Pure; any thread.
nvjson::Value InferType(std::string_view cell);

}  // namespace backup::csvdata
