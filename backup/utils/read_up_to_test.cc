#include "backup/utils/read_up_to.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/utils/file_identity.h"
#include "backup/utils/temp_dir_for_test.h"

namespace backup::utils {
namespace {

// A file is read to its end when it fits the bound, else no further than the
// bound (and the byte that tells), whatever it is: a device that never ends
// costs the bound and no more.
TEST(ReadUpToTest, ReadsNoFurtherThanTheBound) {
  TempDir dir;
  const std::string small = dir.Write("small", "abc");
  const std::string exact = dir.Write("exact", std::string(8, 'x'));
  const std::string over = dir.Write("over", std::string(9, 'y'));
  struct Case {
    std::string path;
    std::string bytes;
    bool more;
  };
  const std::vector<Case> cases = {
      {small, "abc", false},
      {exact, std::string(8, 'x'), false},
      {over, std::string(8, 'y'), true},
      {"/dev/zero", std::string(8, '\0'), true},
      {"/dev/null", "", false},
  };
  for (const Case& c : cases) {
    auto read = ReadUpTo(c.path, 8);
    ASSERT_TRUE(read.ok()) << c.path << ": " << read.error().Message();
    EXPECT_EQ(read->bytes, c.bytes) << c.path;
    EXPECT_EQ(read->more, c.more) << c.path;
    EXPECT_EQ(FileIdentity::OfOpen(read->file.fd()), FileIdentity::Of(c.path)) << c.path;
  }
  auto huge = ReadUpTo("/dev/zero", size_t{4} << 20);
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->bytes.size(), size_t{4} << 20);
  EXPECT_TRUE(huge->more);
}

TEST(ReadUpToTest, OpenAndReadErrorsNameThePath) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  auto absent = ReadUpTo(missing, 8);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "open " + missing + ": no such file or directory");
  const std::string folder = dir.path().string();
  auto folder_read = ReadUpTo(folder, 8);
  ASSERT_FALSE(folder_read.ok());
  EXPECT_EQ(folder_read.error().Message(), "read " + folder + ": is a directory");
}

}  // namespace
}  // namespace backup::utils
