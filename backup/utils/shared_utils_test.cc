/*
 * Tests small shared helpers against values that can be checked from outside: the vbucket id taken
 * from a key's CRC32, an atomic flag's load and store, the layout and uniqueness of random UUIDs,
 * and the modes and contents OpenFile leaves on disk. ModeOf and Content read a file back by path
 * after the code under test has closed its descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "backup/utils/atomic_bool.h"
#include "backup/utils/file.h"
#include "backup/utils/uuid.h"
#include "backup/utils/vbucket.h"

namespace backup::utils {
namespace {

// The id is the CRC's upper 16 bits: 0x352441C2 >> 16 is 0x3524, or 13604, and 0xCBF43926 gives
// 0xCBF4, or 52212. The empty key has CRC 0, so its id is 0.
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
  // A key with an embedded NUL must be hashed whole, so the string is built with an explicit
  // length of 2.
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
    // Position 14 holds the version digit and position 19 the variant, one of 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(s[dash], '-');
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(s);
  }
  // All 200 draws must differ.
  EXPECT_EQ(seen.size(), 200u);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits and setuid, setgid and sticky, and drops the file-type bits, so 0604
  // compares directly.
  return st.st_mode & 07777;
}

std::string Content(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A file the call creates gets the mode asked for less the umask, also
// through a dangling link; one that exists already, named directly or through
// a symbolic link, keeps its own and is still truncated.
TEST(OpenFileTest, OnlyACreatedFileGetsTheModeLessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t created;
  };
  for (const Case& c : std::vector<Case>{{0077, 0600}, {0022, 0640}, {0027, 0640}, {0, 0660}}) {
    std::string dir = ::testing::TempDir() + "/openfile." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    const std::string existing = dir + "/existing";
    const std::string link = dir + "/link";
    const std::string fresh = dir + "/fresh";
    const std::string via_dangling = dir + "/dangling";
    int fd = ::open(existing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, "old", 3), 3);
    ::fchmod(fd, 0604);
    ::close(fd);
    ASSERT_EQ(::symlink(existing.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/target").c_str(), via_dangling.c_str()), 0);
    // A file the call creates gets 0660 less the umask: 0077 gives 0600, 0022 and 0027 give 0640,
    // and 0 leaves 0660.
    mode_t old = ::umask(c.umask);
    for (const std::string& p : {existing, link, fresh, via_dangling}) {
      auto f = OpenFile(p, O_RDWR | O_CREAT | O_TRUNC, 0660);
      ASSERT_TRUE(f.ok()) << p << ": " << f.error().Message();
      ASSERT_EQ(::write(f->fd(), "new", 3), 3);
    }
    ::umask(old);
    // The existing file keeps the 0604 set by fchmod, though it was opened twice, directly and
    // through the link.
    EXPECT_EQ(ModeOf(existing), 0604u) << c.umask;
    EXPECT_EQ(Content(existing), "new");
    EXPECT_EQ(ModeOf(fresh), c.created) << c.umask;
    // The dangling link makes OpenFile create its target, which gets the created mode.
    EXPECT_EQ(ModeOf(dir + "/target"), c.created) << c.umask;
    EXPECT_EQ(Content(dir + "/target"), "new");
    for (const char* name : {"/existing", "/link", "/fresh", "/dangling", "/target"}) {
      ::unlink((dir + name).c_str());
    }
    ::rmdir(dir.c_str());
  }
}

TEST(OpenFileTest, ExactPermissionsOnRegularFilesOnly) {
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
  // The error names the operation and the path, then the system's text for the errno.
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-dir/f: No such file or directory");
}

}  // namespace
}  // namespace backup::utils
