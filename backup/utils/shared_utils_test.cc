#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "backup/utils/atomic_bool.h"
#include "backup/utils/file.h"
#include "backup/utils/uuid.h"
#include "backup/utils/vbucket.h"

namespace backup::utils {
namespace {

TEST(VBucketIdTest, UpperHalfOfCrc32) {
  struct Case {
    std::string key;
    uint32_t crc;
    uint32_t id;
  } cases[] = {
      {"", 0x00000000, 0},
      {"abc", 0x352441C2, 13604},
      {"123456789", 0xCBF43926, 52212},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyCrc32(c.key), c.crc) << c.key;
    EXPECT_EQ(GetVBucketId(c.key), c.id) << c.key;
  }
  EXPECT_EQ(GetVBucketId(std::string("\0\xff", 2)), KeyCrc32(std::string("\0\xff", 2)) >> 16);
}

TEST(AtomicBoolTest, LoadStore) {
  AtomicBool b;
  EXPECT_FALSE(b.Load());
  b.Store(true);
  EXPECT_TRUE(b.Load());
  b.Store(false);
  EXPECT_FALSE(b.Load());
}

TEST(UUIDTest, VersionFourLayout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = UUID();
    ASSERT_TRUE(u.ok());
    const std::string& s = *u;
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(s[dash], '-');
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(OpenFileTest, ExactPermissionsOnRegularFilesOnly) {
  std::string path = ::testing::TempDir() + "/openfile." + std::to_string(::getpid());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::fchmod(fd, 0644);
  ::close(fd);
  mode_t old = ::umask(0077);
  {
    auto f = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0660);
    ASSERT_TRUE(f.ok()) << f.error().Message();
  }
  ::umask(old);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ::unlink(path.c_str());

  // A device keeps its own permissions.
  struct stat before {};
  ::stat("/dev/null", &before);
  auto dev = OpenFile("/dev/null", O_RDWR | O_CREAT | O_TRUNC, 0660);
  ASSERT_TRUE(dev.ok());
  struct stat after {};
  ::stat("/dev/null", &after);
  EXPECT_EQ(before.st_mode, after.st_mode);

  auto missing = OpenFile("/nonexistent-dir/f", O_RDWR | O_CREAT, 0660);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-dir/f: No such file or directory");
}

}  // namespace
}  // namespace backup::utils
