// The open-announcing preload in a program built with fortification on, as several
// distributions build every program: whichever entry of the C library the program opens
// the named path through, the marker is made, and the open itself goes on as the library's.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "backup/utils/temp_dir_for_test.h"
#include "testing/program/run_program.h"

namespace {

TEST(AnnounceOpenPreloadTest, EachEntryOfOpenAnnouncesTheNamedPath) {
  backup::utils::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string target = dir.Write("target", "x");
  struct Case {
    std::string way;     // the entry the program opens through (announce_open_probe)
    std::string opened;  // the path it opens, from `folder`
    std::string named;   // NV_ANNOUNCE_OPEN_PATH
    bool announced;
  };
  const std::vector<Case> cases = {
      {"open", target, target, true},
      {"open64", target, target, true},
      {"openat", target, target, true},
      {"openat64", target, target, true},
      {"open as built", target, target, true},
      {"openat as built", target, target, true},
      {"__open_2", target, target, true},
      {"__open64_2", target, target, true},
      {"__openat_2", target, target, true},
      {"__openat64_2", target, target, true},
      // A relative path is compared as it was given, from the working folder.
      {"open", "target", "target", true},
      {"openat", "target", "target", true},
      {"__openat_2", "target", "target", true},
      {"__openat64_2", "target", target, false},
      {"open", target, target + "-other", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.way + " " + c.opened + ", named " + c.named);
    const std::string marker = folder + "/marker-" + std::to_string(i);
    testprogram::Invocation run;
    run.exe = ANNOUNCE_OPEN_PROBE;
    run.args = {c.way, folder, c.opened};
    run.env = {{"LD_PRELOAD", ANNOUNCE_OPEN_PRELOAD},
               {"NV_ANNOUNCE_OPEN_PATH", c.named},
               {"NV_ANNOUNCE_OPEN_MARKER", marker},
               // An AddressSanitizer runtime loaded as a library would otherwise refuse
               // to come after the preloaded one.
               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    run.merge_stderr = true;
    const testprogram::Outcome outcome = testprogram::Run(run);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    struct stat st {};
    EXPECT_EQ(::stat(marker.c_str(), &st) == 0, c.announced);
  }
}

}  // namespace
