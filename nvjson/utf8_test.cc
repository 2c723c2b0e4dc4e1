#include "nvjson/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace nvjson {
namespace {

// Whatever the text's length and wherever in it a sequence falls, it is text or not.
TEST(Utf8Test, IsCheckedAtEveryOffset) {
  const std::string bad[] = {"\xFC",     "\xED\xA0\x80", "\xC0\xAF",
                             "\xE2\x82", "\x80",         "\xF4\x90\x80\x80"};
  const std::string good[] = {"", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
  for (size_t before = 0; before < 20; ++before) {
    for (size_t after = 0; after < 20; ++after) {
      const std::string a(before, 'a'), z(after, 'z');
      for (const std::string& b : bad)
        EXPECT_FALSE(IsValidUtf8(a + b + z)) << before << " " << after;
      for (const std::string& g : good)
        EXPECT_TRUE(IsValidUtf8(a + g + z)) << before << " " << after;
    }
  }
}

}  // namespace
}  // namespace nvjson
