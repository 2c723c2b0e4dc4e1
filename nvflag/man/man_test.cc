/*
 * Tests the manual-page opener against a temporary directory that holds one page,
 * nvimport/nvimport-json.html, made in SetUp and removed in TearDown. The cases expect the page
 * path to be joined and cleaned before it reaches a launcher. They expect the launcher's exit
 * status not to matter, and missing pages and missing launchers to give typed errors naming the
 * path or the launcher's display name. They also expect the default launcher to be looked up
 * through PATH. Path joining and cleaning are checked on their own at the end.
 */
#include "nvflag/man/man.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nvflag::man {
namespace {

namespace fs = std::filesystem;

class ManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the name of the directory
    // it created, which dir_ copies.
    char tmpl[] = "/tmp/nvflag_man_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/nvimport");
    // The page only has to exist; no test reads its contents.
    std::ofstream(dir_ + "/nvimport/nvimport-json.html") << "<html></html>";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(ManTest, OpensThePageWithTheLauncher) {
  // The launcher's standard output is the tool's; its $0 is the page path.
  Launcher echo{"sh", {"-c", "echo \"opened $0\"; echo noise >&2"}, "start"};
  ::testing::internal::CaptureStdout();
  // The trailing slash on dir_ is expected to vanish: the expected output has a single slash
  // between the directory and the page.
  Error err = ShowManualWith(dir_ + "/", "nvimport/nvimport-json.html", echo);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.Message();
  // Only standard output is captured, so the "noise" line the launcher writes to standard error
  // stays out of `out`.
  EXPECT_EQ(out, "opened " + dir_ + "/nvimport/nvimport-json.html\n");
}

TEST_F(ManTest, LauncherExitStatusIsIgnored) {
  // false exits with a nonzero status, yet no error is expected, so only a failure to start
  // counts.
  Launcher failing{"false", {}, "start"};
  EXPECT_FALSE(ShowManualWith(dir_, "nvimport/nvimport-json.html", failing));
}

TEST_F(ManTest, MissingPageOrDirectory) {
  // This launcher path does not exist, so getting ManPathError shows that the page is checked
  // before any launch is tried.
  Launcher never{"/nonexistent/launcher", {}, "start"};
  Error missing = ShowManualWith(dir_, "nvimport/nvimport-csv.html", never);
  ASSERT_NE(missing.As<ManPathError>(), nullptr);
  EXPECT_EQ(missing.Message(), "Man file `" + dir_ + "/nvimport/nvimport-csv.html` does not exist");
  // An empty page name leaves the directory itself, which is no page.
  Error dir = ShowManualWith(dir_, "", never);
  EXPECT_EQ(dir.Message(), "Man file `" + dir_ + "` does not exist");
}

TEST_F(ManTest, LauncherNotFoundNamesStart) {
  Launcher absent{"nv-launcher-that-does-not-exist", {}, "start"};
  Error err = ShowManualWith(dir_, "nvimport/nvimport-json.html", absent);
  // The message names the third Launcher field, "start", rather than the executable that was not
  // found, while path() still carries the joined page path.
  ASSERT_NE(err.As<ManExecutionError>(), nullptr);
  EXPECT_EQ(err.Message(),
            "Unable to open man page using `start`, executable file not found in $PATH");
  EXPECT_EQ(err.As<ManExecutionError>()->path(), dir_ + "/nvimport/nvimport-json.html");
}

TEST_F(ManTest, DefaultLauncherIsXdgOpenFromPath) {
  // A stand-in xdg-open first in PATH records its argument.
  std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho \"$@\" > " << dir_ << "/opened\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // Putting bin first makes this xdg-open win over any other on the system; PATH is put back right
  // after the call so later tests see the original.
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  Error err = ShowManual(dir_, "nvimport/nvimport-json.html");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(err) << err.Message();
  std::ifstream in(dir_ + "/opened");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, dir_ + "/nvimport/nvimport-json.html");
}

TEST(PathTest, JoinAndClean) {
  EXPECT_EQ(JoinPath("/a/b", "c/d.html"), "/a/b/c/d.html");
  // Expected rules: an empty page drops the trailing slash, "a/./b/.." folds to "a", ".." above
  // the root stays at the root, a leading ".." in a relative path is kept, and an empty path
  // cleans to ".".
  EXPECT_EQ(JoinPath("/a/b/", ""), "/a/b");
  EXPECT_EQ(JoinPath("a/./b/..", "c"), "a/c");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("../x//y/"), "../x/y");
  EXPECT_EQ(CleanPath(""), ".");
}

}  // namespace
}  // namespace nvflag::man
