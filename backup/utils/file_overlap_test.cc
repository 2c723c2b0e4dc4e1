/*
 * Exercises FileIdentity and CheckFilesApart on a temporary folder filled with regular files, a
 * subfolder, hard and symbolic links, dangling links and a link loop. Each test walks a table of
 * cases, and every path is built through P so it is absolute inside that folder. The tests cover
 * four things: which spellings name one file, what kind and folder a path gets, which output sets
 * are refused with which message, and whether the inputs callback is called at all.
 */
#include "backup/utils/file_overlap.h"

#include <fcntl.h>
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
  // Builds the layout every test shares. "link-to-a" holds a's absolute path, and "hard-a" is a
  // second name for a's inode. "dangling" points at the relative name "new", "dangling-twice"
  // points at "dangling", and "loop" points at itself.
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
  // Pairs of spellings with whether they name one file. The dangling links resolve to the not-yet
  // file "new" in the top folder, while "other-new" and "sub/new" differ by name or by folder.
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
    // Every spelling here must have an identity; a missing one would make the comparison
    // meaningless.
    ASSERT_TRUE(x && y) << c.x << " / " << c.y;
    EXPECT_EQ(*x == *y, c.same) << c.x << " / " << c.y;
  }
  // Nowhere a file could be: no identity, so nothing to share.
  for (const std::string& nowhere : {P("missing-dir/new"), P("a/new"), P("loop"), P("sub/new/")}) {
    // Each fails for its own reason. "missing-dir" does not exist; "a" is a regular file, not a
    // folder; "loop" cannot be stat'ed except with an error other than ENOENT; and "sub/new/" ends
    // in an empty name.
    EXPECT_FALSE(FileIdentity::Of(nowhere)) << nowhere;
  }
}

TEST_F(FileOverlapTest, KindAndFolderOfANewFile) {
  using Kind = FileIdentity::Kind;
  // The FIFO is what produces kOther in the table.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, Kind>> cases = {
      {a_, Kind::kRegular},           {P("link-to-a"), Kind::kRegular}, {sub_, Kind::kFolder},
      {"/dev/null", Kind::kDevice},   {P("fifo"), Kind::kOther},        {P("new"), Kind::kNotYet},
      {P("dangling"), Kind::kNotYet},
  };
  for (const auto& [path, kind] : cases) {
    auto id = FileIdentity::Of(path);
    ASSERT_TRUE(id) << path;
    EXPECT_EQ(id->kind(), kind) << path;
  }
  // The folder of "sub/new" equals sub opened by its path, because the identity comparison ignores
  // the kind.
  EXPECT_EQ(FileIdentity::Of(P("sub/new"))->Folder(), FileIdentity::Of(sub_));
  EXPECT_EQ(FileIdentity::Of(P("new"))->Folder(), FileIdentity::Of(dir_.path().string()));
  // Existing regular files and folders have no folder to report.
  EXPECT_FALSE(FileIdentity::Of(a_)->Folder());
  EXPECT_FALSE(FileIdentity::Of(sub_)->Folder());
}

TEST_F(FileOverlapTest, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
  // Made here because two of the cases name it.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  // An input as it was opened or listed.
  auto in = [](const std::string& what, const std::string& path) {
    // Dereferences Of, so every input path in the table must exist or be a place a file could be
    // made.
    return OpenedPath{{what, path}, *FileIdentity::Of(path)};
  };
  struct Case {
    std::vector<OpenedPath> inputs;
    std::vector<NamedPath> outputs;
    std::string message;  // empty: accepted
  };
  // The shared endings of the two "same file" messages, reused across cases.
  const std::string own_input = "`: a run never writes over its own input";
  const std::string own_output = "`: each output needs a file of its own";
  // In the first case, "link-to-a" reaches a's inode and clashes with --dataset. Where "x" comes
  // before a clash, it is new and clashes with nothing. sub/new is a new file in the opened folder
  // sub, hence kInputFolder. The accepted cases rely on skips: a new file in the top folder is not
  // in sub, empty paths are ignored, and /dev/null and sub are a device and a folder. Two outputs
  // naming one FIFO also clash.
  const std::vector<Case> cases = {
      {{in("--dataset", a_)},
       {{"--errors-log", P("link-to-a")}},
       "--errors-log `" + P("link-to-a") + "` is the same file as --dataset `" + a_ + own_input},
      {{},
       {{"--output", P("new")}, {"--log-file", P("sub/../new")}},
       "--log-file `" + P("sub/../new") + "` is the same file as --output `" + P("new") +
           own_output},
      {{},
       {{"--output", P("new")}, {"--log-file", P("dangling-twice")}},
       "--log-file `" + P("dangling-twice") + "` is the same file as --output `" + P("new") +
           own_output},
      {{in("--dataset", a_), in("the sample file", b_)},
       {{"--errors-log", P("x")}, {"--log-file", b_}},
       "--log-file `" + b_ + "` is the same file as the sample file `" + b_ + own_input},
      {{in("--dataset", a_), in("--cacert", b_)},
       {{"--log-file", b_}},
       "--log-file `" + b_ + "` is the same file as --cacert `" + b_ + own_input},
      // A file created in a folder read whole would be read back.
      {{in("the sample folder", sub_)},
       {{"--errors-log", P("x")}, {"--log-file", P("sub/new")}},
       "--log-file `" + P("sub/new") + "` is in the sample folder `" + sub_ +
           "`: a run never writes into a folder it reads"},
      {{in("--dataset", P("link-to-a"))}, {{"--log-file", P("new")}}, ""},
      {{in("--dataset", sub_)}, {{"--log-file", P("new")}}, ""},
      {{in("--dataset", a_)}, {{"--errors-log", b_}, {"--log-file", P("new")}}, ""},
      {{in("--dataset", a_)}, {{"--errors-log", ""}, {"--log-file", ""}}, ""},
      // A FIFO or pipe named twice would mix the lines of both, or feed the run
      // its own output and never let its input end.
      {{in("--dataset", P("fifo"))},
       {{"--errors-log", P("fifo")}},
       "--errors-log `" + P("fifo") + "` is the same file as --dataset `" + P("fifo") + own_input},
      {{in("--dataset", a_)},
       {{"--errors-log", P("fifo")}, {"--log-file", P("fifo")}},
       "--log-file `" + P("fifo") + "` is the same file as --errors-log `" + P("fifo") +
           own_output},
      // Character devices and folders are not files a run could destroy.
      {{}, {{"--errors-log", "/dev/null"}, {"--log-file", "/dev/null"}}, ""},
      {{in("--dataset", "/dev/null")}, {{"--output", "/dev/null"}}, ""},
      {{in("--dataset", sub_)}, {{"--output", sub_}, {"--log-file", sub_}}, ""},
      {{in("--dataset", "/dev/null")}, {{"--output", "/dev/null"}, {"--log-file", a_}}, ""},
  };
  for (const Case& c : cases) {
    // Aggregate initialisation fills only `opened`, leaving `find` and `reads_new` unset, so every
    // name in an opened folder counts as read.
    Error e = CheckFilesApart([&] { return ReadPaths{c.inputs}; }, c.outputs);
    EXPECT_EQ(e.Message(), c.message);
    // An accepted case must give an empty error, and a refused one must give a SameFileError.
    EXPECT_EQ(e.As<SameFileError>() != nullptr, !c.message.empty()) << c.message;
  }
}

// An input held open is what its descriptor is, whatever its path says now
// (moved, or spelled as no path): a file or a FIFO meets the outputs that are
// it, a folder the new outputs created in it.
TEST_F(FileOverlapTest, AnOpenedInputIsWhatWasOpened) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  // Opened before the rename, so this descriptor keeps a's inode while a's path becomes free.
  const int fd = ::open(a_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // After this, "link-to-a" dangles and a_ names a file not made yet, while "hard-a" and "moved"
  // still reach the inode.
  ASSERT_EQ(::rename(a_.c_str(), P("moved").c_str()), 0);
  const int folder = ::open(sub_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // O_NONBLOCK lets the read end open without waiting for a writer.
  const int fifo = ::open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  // The named strings are only labels in the messages; the identity comes from the descriptor.
  const OpenedPath file{{"--dataset", "file://localhost/a"}, *FileIdentity::OfOpen(fd)};
  const OpenedPath dir{{"--dataset", "set"}, *FileIdentity::OfOpen(folder)};
  const OpenedPath pipe{{"--dataset", "fifo"}, *FileIdentity::OfOpen(fifo)};
  struct Case {
    std::vector<OpenedPath> opened;
    std::vector<NamedPath> outputs;
    std::string message;  // empty: accepted
  };
  // "link-to-a" now resolves to the not-yet "a" and passes, so the clash is reported for "hard-a".
  // a_ itself is new and meets no input. "sub/new.log" is new in the opened folder and is refused;
  // "new.log" is new in the top folder and passes.
  const std::vector<Case> cases = {
      {{file},
       {{"--errors-log", P("moved")}},
       "--errors-log `" + P("moved") +
           "` is the same file as --dataset `file://localhost/a`: a run never writes over its own "
           "input"},
      {{file},
       {{"--log-file", P("link-to-a")}, {"--errors-log", P("hard-a")}},
       "--errors-log `" + P("hard-a") +
           "` is the same file as --dataset `file://localhost/a`: a run never writes over its own "
           "input"},
      {{file}, {{"--errors-log", a_}}, ""},
      {{dir},
       {{"--log-file", P("sub/new.log")}},
       "--log-file `" + P("sub/new.log") +
           "` is in --dataset `set`: a run never writes into a folder it reads"},
      {{dir}, {{"--log-file", P("new.log")}}, ""},
      {{pipe},
       {{"--log-file", P("fifo")}, {"--errors-log", b_}},
       "--log-file `" + P("fifo") +
           "` is the same file as --dataset `fifo`: a run never writes over its own input"},
  };
  for (const Case& c : cases) {
    // Filled field by field; `find` and `reads_new` stay unset.
    ReadPaths read;
    read.opened = c.opened;
    Error e = CheckFilesApart([&] { return read; }, c.outputs);
    EXPECT_EQ(e.Message(), c.message);
  }
  // The descriptors stay open through all cases, since OfOpen was only read once, before the loop.
  for (int held : {fd, folder, fifo}) ::close(held);
}

// The inputs may cost a walk of a whole folder: they are not asked for when
// nothing could be written over.
TEST_F(FileOverlapTest, InputsAreAskedForOnlyWhenThereIsAnOutputToCompare) {
  struct Case {
    std::vector<NamedPath> outputs;
    bool asked;
  };
  // With no outputs, only empty paths, or only a device, named_outputs stays empty and the inputs
  // are never asked for. A new file or an existing one does trigger the call.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"--errors-log", ""}, {"--log-file", ""}}, false},
      {{{"--errors-log", "/dev/null"}, {"--log-file", "/dev/null"}}, false},
      {{{"--log-file", P("new")}}, true},
      {{{"--output", a_}}, true},
  };
  for (const Case& c : cases) {
    bool asked = false;
    Error e = CheckFilesApart(
        [&] {
          asked = true;
          // An empty ReadPaths clashes with nothing, so every case must be accepted.
          return ReadPaths{};
        },
        c.outputs);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(asked, c.asked) << (c.outputs.empty() ? "" : c.outputs[0].path);
  }
}

}  // namespace
}  // namespace backup::utils
