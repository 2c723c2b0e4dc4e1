/*
 * Checks that ExecutablePath returns a non-empty absolute path naming this test binary, and that
 * lstat sees a regular file there, which holds only if every link was resolved.
 */
#include "backup/platform/executable_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace backup::platform {
namespace {

TEST(ExecutablePathTest, AbsolutePathOfThisTest) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  ASSERT_FALSE(path->empty());
  EXPECT_EQ((*path)[0], '/');
  EXPECT_NE(path->find("backup_platform_test"), std::string::npos) << *path;
  struct stat st {};
  ASSERT_EQ(lstat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "symbolic links are resolved";
}

}  // namespace
}  // namespace backup::platform
