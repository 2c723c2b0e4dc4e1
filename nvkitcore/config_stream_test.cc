/*
 * Checks that the splitter returns each value whole however the bytes are chunked, that it stops
 * when told to and that its errors stick, and checks the host cutting of URLs.
 */
#include "nvkitcore/config_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nvkitcore {
namespace {

// Feeds the stream in pieces of `chunk` bytes, where the last piece may be shorter, and collects
// every block; any error fails the test.
std::vector<std::string> Split(const std::string& stream, std::size_t chunk) {
  ConfigStreamSplitter splitter;
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < stream.size(); i += chunk) {
    auto err = splitter.Feed(std::string_view(stream).substr(i, chunk), [&](std::string_view b) {
      blocks.emplace_back(b);
      return true;
    });
    EXPECT_FALSE(err) << err.Message();
  }
  return blocks;
}

TEST(ConfigStreamSplitterTest, ValuesComeOutWholeWhateverTheChunking) {
  // The string member holds braces, a bracket and an escaped quote, which must not move the depth;
  // with chunk 1 the backslash and its quote arrive in separate calls.
  const std::string a = R"({"rev":1,"s":"}{\"[","n":{"x":[1,{}]}})";
  const std::string b = R"([{"rev":2}])";
  const std::string stream = "\n\n\n\n" + a + "\n\n\n\n" + b + "\n\n\n\n\n\n\n\n";
  for (std::size_t chunk : {1, 2, 3, 7, 1000}) {
    EXPECT_EQ(Split(stream, chunk), (std::vector<std::string>{a, b})) << "chunk " << chunk;
  }
}

TEST(ConfigStreamSplitterTest, StopsWhenAskedAndRefusesScalars) {
  ConfigStreamSplitter splitter;
  int seen = 0;
  // The callback returns true for the first block and false for the second (seen reaches 2), so
  // the third "{}" is never delivered and Feed still reports no error.
  EXPECT_FALSE(splitter.Feed("{}{}{}", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);

  ConfigStreamSplitter bad;
  auto err = bad.Feed("  x", [](std::string_view) { return true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid character 'x' looking for beginning of value");
  EXPECT_TRUE(bad.Feed("{}", [](std::string_view) { return true; }));  // the error sticks

  ConfigStreamSplitter partial;
  // The value is open at the end of the data; Feed accepts this, and only InValue shows it.
  EXPECT_FALSE(partial.Feed("{\"a\":", [](std::string_view) { return true; }));
  EXPECT_TRUE(partial.InValue());
}

TEST(HostnameFromUriTest, HostUpToTheFirstColon) {
  EXPECT_EQ(HostnameFromUri("http://127.0.0.1:8091"), "127.0.0.1");
  EXPECT_EQ(HostnameFromUri("https://node.example:18091/pools"), "node.example");
  EXPECT_EQ(HostnameFromUri("http://user:pw@host:1"), "host");
  EXPECT_EQ(HostnameFromUri("http://[::1]:8091"), "[::1]");
  EXPECT_EQ(HostnameFromUri("not a url"), "not a url");
}

}  // namespace
}  // namespace nvkitcore
