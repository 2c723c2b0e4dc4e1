/*
 * Checks the two directory layouts against fixed paths, that ManPath follows the test binary's own
 * location, the page names and errors of both lookups, and the wording of ExecutablePathError.
 */
#include "backup/man/man.h"

#include <gtest/gtest.h>

#include "backup/platform/executable_path.h"

namespace backup::man {
namespace {

TEST(ManTest, Layouts) {
  EXPECT_EQ(NorvelleInstallPath("/opt/norvelle/bin"), "/opt/norvelle/share/doc");
  EXPECT_EQ(StandaloneInstallPath("/src/build/bin"), "/src/docs/generated/doc");
}

TEST(ManTest, ManPathFollowsThisExecutable) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // Recomputes the expected parents by hand: with the binary at /a/b/bin/t, dir is /a/b/bin and
  // parent is /a/b.
  std::string dir = exe->substr(0, exe->rfind('/'));
  std::string parent = dir.substr(0, dir.rfind('/'));
  auto server = ManPath(kNorvelleInstallType);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(*server, parent + "/share/doc");
  auto standalone = ManPath("standalone");
  ASSERT_TRUE(standalone.ok());
  EXPECT_EQ(*standalone, parent.substr(0, parent.rfind('/')) + "/docs/generated/doc");
}

TEST(ManTest, PageNames) {
  EXPECT_EQ(*ImportManual(""), "nvimport/nvimport.html");
  EXPECT_EQ(*ImportManual("csv"), "nvimport/nvimport-csv.html");
  EXPECT_EQ(*ImportManual("json"), "nvimport/nvimport-json.html");
  // "xml" is not an import page, and the "csv" below is not an export page: both return the fixed
  // error text.
  EXPECT_EQ(ImportManual("xml").error().Message(), "Invalid Import Manual page");
  EXPECT_EQ(*ExportManual(""), "nvexport/nvexport.html");
  EXPECT_EQ(*ExportManual("json"), "nvexport/nvexport-json.html");
  EXPECT_EQ(ExportManual("csv").error().Message(), "Invalid Export Manual page");
}

TEST(ManTest, ExecutablePathErrorText) {
  utils::Error err = utils::MakeError<ExecutablePathError>(utils::NewError("boom"));
  EXPECT_EQ(err.Message(), "Unable to get path to man files due to `boom`\n");
}

}  // namespace
}  // namespace backup::man
