#include "backup/utils/file_overlap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup/utils/file_identity.h"
#include "backup/utils/temp_dir_for_test.h"

namespace backup::utils {
namespace {

class FileOverlapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.Write("a", "A");
    b_ = dir_.Write("b", "B");
    sub_ = (dir_.path() / "sub").string();
    ASSERT_EQ(::mkdir(sub_.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(a_.c_str(), P("link-to-a").c_str()), 0);
    ASSERT_EQ(::link(a_.c_str(), P("hard-a").c_str()), 0);
    ASSERT_EQ(::symlink("new", P("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("dangling", P("dangling-twice").c_str()), 0);
    ASSERT_EQ(::symlink("loop", P("loop").c_str()), 0);
  }

  std::string P(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  std::string a_, b_, sub_;
};

// Every pair of spellings of one file, existing or not yet, is the same; of
// two files, or of a file and a path where none can be, never.
TEST_F(FileOverlapTest, SameFileThroughAnySpelling) {
  struct Case {
    std::string x, y;
    bool same;
  };
  const std::vector<Case> cases = {
      {a_, a_, true},
      {a_, P("sub/../a"), true},
      {a_, P("link-to-a"), true},
      {a_, P("hard-a"), true},
      {a_, b_, false},
      {P("new"), P("sub/../new"), true},
      {P("new"), P("dangling"), true},
      {P("new"), P("dangling-twice"), true},
      {P("new"), P("other-new"), false},
      {P("new"), P("sub/new"), false},
      {a_, P("new"), false},
  };
  for (const Case& c : cases) {
    auto x = FileIdentity::Of(c.x);
    auto y = FileIdentity::Of(c.y);
    ASSERT_TRUE(x && y) << c.x << " / " << c.y;
    EXPECT_EQ(*x == *y, c.same) << c.x << " / " << c.y;
  }
  // Nowhere a file could be: no identity, so nothing to share.
  for (const std::string& nowhere : {P("missing-dir/new"), P("a/new"), P("loop"), P("sub/new/")}) {
    EXPECT_FALSE(FileIdentity::Of(nowhere)) << nowhere;
  }
}

TEST_F(FileOverlapTest, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
  struct Case {
    std::vector<NamedPath> inputs, outputs;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"--dataset", a_}},
       {{"--errors-log", P("link-to-a")}},
       "--errors-log `" + P("link-to-a") + "` is the same file as --dataset `" + a_ +
           "`: a run never writes over its own input"},
      {{{"--dataset", P("new")}},
       {{"--log-file", P("dangling")}},
       "--log-file `" + P("dangling") + "` is the same file as --dataset `" + P("new") +
           "`: a run never writes over its own input"},
      {{},
       {{"--output", P("new")}, {"--log-file", P("sub/../new")}},
       "--log-file `" + P("sub/../new") + "` is the same file as --output `" + P("new") +
           "`: each output needs a file of its own"},
      {{{"--dataset", a_}, {"the sample file", b_}},
       {{"--errors-log", P("x")}, {"--log-file", b_}},
       "--log-file `" + b_ + "` is the same file as the sample file `" + b_ +
           "`: a run never writes over its own input"},
      {{{"--dataset", a_}}, {{"--errors-log", b_}, {"--log-file", P("new")}}, ""},
      {{{"--dataset", a_}}, {{"--errors-log", ""}, {"--log-file", ""}}, ""},
      {{{"--dataset", ""}}, {{"--log-file", P("new")}}, ""},
  };
  for (const Case& c : cases) {
    Error e = CheckFilesApart(c.inputs, c.outputs);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.As<SameFileError>() != nullptr, !c.message.empty()) << c.message;
  }
}

}  // namespace
}  // namespace backup::utils
