#include "backup/utils/run_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/utils/temp_dir_for_test.h"

namespace backup::utils {
namespace {

constexpr int kTruncating = O_WRONLY | O_CREAT | O_TRUNC;

// Writes `text` to the output `path` opened as a run opens its export file.
struct Opened {
  bool ok = false;
  bool shares_stdout = false;
};
Opened WriteTo(const std::string& path, const std::string& text) {
  auto output = RunFiles::Process().OpenOutput(path, kTruncating, 0600);
  if (!output.ok()) return {};
  bool written =
      ::write(output->file.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return {written, output->shares_stdout};
}

// Every test leaves the process with no run started.
class RunFilesTest : public ::testing::Test {
 protected:
  void TearDown() override { RunFiles::Process().Start({}, {}); }
};

// With standard output sent to a file (as `> out` does) and standard error to
// another, an output named /dev/stdout, or the file itself, is written through
// standard output: not truncated, at its offset, so what is printed there
// afterwards follows it; one named /dev/stderr through standard error; any
// other path is opened as asked (truncated).
TEST_F(RunFilesTest, AnOutputThatIsAStandardStreamIsWrittenThroughIt) {
  TempDir dir;
  const std::string out = dir.Write("out", "printed before\n");
  const std::string err = dir.Write("err", "");
  const std::string other = dir.Write("other", "old content");
  const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_out, 0);
  ASSERT_GE(saved_err, 0);
  // At its end, without appending: the offset is the one descriptor 1 shares.
  const int out_fd = ::open(out.c_str(), O_WRONLY);
  ASSERT_GT(::lseek(out_fd, 0, SEEK_END), 0);
  const int err_fd = ::open(err.c_str(), O_WRONLY);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  std::fflush(stdout);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  RunFiles& files = RunFiles::Process();
  const bool err_only = files.Start({}, {{"--log-file", "/dev/stderr"}, {"--output", other}});
  const bool on_stdout = files.Start(
      {}, {{"--output", "/dev/stdout"}, {"--log-file", "/dev/stderr"}, {"--errors-log", other}});
  // Standard error goes elsewhere now (the log, say): /dev/stderr is still the
  // standard error the run started with.
  ::dup2(out_fd, STDERR_FILENO);
  const Opened by_name = WriteTo("/dev/stdout", "data 1\n");
  const Opened to_err = WriteTo("/dev/stderr", "to err\n");
  const Opened to_other = WriteTo(other, "new");
  // The file itself, by its path, in a run of its own.
  files.Start({}, {{"--output", out}});
  const Opened by_path = WriteTo(out, "data 2\n");
  const bool printed = ::write(STDOUT_FILENO, "result\n", 7) == 7;
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  for (int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);

  EXPECT_TRUE(on_stdout);
  EXPECT_FALSE(err_only);
  EXPECT_TRUE(by_name.ok && by_name.shares_stdout);
  EXPECT_TRUE(by_path.ok && by_path.shares_stdout);
  EXPECT_TRUE(to_err.ok && !to_err.shares_stdout);
  EXPECT_TRUE(to_other.ok && !to_other.shares_stdout);
  EXPECT_TRUE(printed);
  EXPECT_EQ(ReadAll(out), "printed before\ndata 1\ndata 2\nresult\n");
  EXPECT_EQ(ReadAll(err), "to err\n");
  EXPECT_EQ(ReadAll(other), "new");
}

// What a path names when the run starts is not what it names when the output
// is opened, minutes later: a link or a rename made in between turns the
// output into the input or into an earlier output. Each output is compared as
// the file it opened, and refused before a byte of anything changes.
TEST_F(RunFilesTest, AnOutputIsComparedAsTheFileItOpened) {
  TempDir dir;
  const std::string input = dir.Write("in.json", "{\"id\":1}\n");
  const std::string log = dir.path() / "run.log";
  const std::string rejected = dir.path() / "rej.json";
  const std::string fifo = dir.path() / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string own_input = "`: a run never writes over its own input";
  const std::string own_output = "`: each output needs a file of its own";
  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // between the start and the opening of rej.json
    std::string message;              // empty: opened
  };
  auto symlink_to = [&](const std::string& target) {
    return [target, rejected] { ASSERT_EQ(::symlink(target.c_str(), rejected.c_str()), 0); };
  };
  const std::vector<Case> cases = {
      {"nothing happens", [] {}, ""},
      {"a hard link to the input", [&] { ASSERT_EQ(::link(input.c_str(), rejected.c_str()), 0); },
       "--errors-log `" + rejected + "` is the same file as --dataset `" + input + own_input},
      {"a symbolic link to the input", symlink_to(input),
       "--errors-log `" + rejected + "` is the same file as --dataset `" + input + own_input},
      {"the input renamed over it",
       [&] {
         ASSERT_EQ(::link(input.c_str(), (dir.path() / "t").c_str()), 0);
         ASSERT_EQ(::rename((dir.path() / "t").c_str(), rejected.c_str()), 0);
       },
       "--errors-log `" + rejected + "` is the same file as --dataset `" + input + own_input},
      {"a link to the log opened before", symlink_to(log),
       "--errors-log `" + rejected + "` is the same file as --log-file `" + log + own_output},
      // The input's reader is the run itself: the opening does not wait, and the
      // run would read its own rejects and never see the input end.
      {"a link to the input FIFO", symlink_to(fifo),
       "--errors-log `" + rejected + "` is the same file as --dataset `" + fifo + own_input},
      {"a link to /dev/null", symlink_to("/dev/null"), ""},
  };
  for (const Case& c : cases) {
    ::unlink(rejected.c_str());
    ::unlink(log.c_str());
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int pipe = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(pipe, 0);
    RunFiles& files = RunFiles::Process();
    files.Start({{{"--dataset", input}, *FileIdentity::OfOpen(in)},
                 {{"--dataset", fifo}, *FileIdentity::OfOpen(pipe)}},
                {{"--errors-log", rejected}, {"--log-file", log}});
    auto opened_log = files.OpenOutput(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(opened_log.ok()) << opened_log.error().Message();
    c.meanwhile();
    auto output = files.OpenOutput(rejected, kTruncating, 0600);
    EXPECT_EQ(output.ok() ? "" : output.error().Message(), c.message) << c.name;
    if (!c.message.empty()) {
      EXPECT_NE(output.error().As<SameFileError>(), nullptr) << c.name;
    }
    EXPECT_EQ(ReadAll(input), "{\"id\":1}\n") << c.name;
    ::close(in);
    ::close(pipe);
  }
}

// Outputs that name one pipe (standard output, twice) would mix their lines
// in it: the second is refused. A path the run does not name is no output of
// it and is opened as asked.
TEST_F(RunFilesTest, TwoOutputsOnOnePipeAreRefused) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved_out = ::dup(STDOUT_FILENO);
  std::fflush(stdout);
  ::dup2(fds[1], STDOUT_FILENO);
  RunFiles& files = RunFiles::Process();
  files.Start({}, {{"--output", "/dev/stdout"}, {"--log-file", "/proc/self/fd/1"}});
  auto first = files.OpenOutput("/dev/stdout", kTruncating, 0600);
  auto second = files.OpenOutput("/proc/self/fd/1", O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::string other = (dir.path() / "other").string();
  auto unnamed = files.OpenOutput(other, kTruncating, 0600);
  auto again = files.OpenOutput(other, kTruncating, 0600);
  ::dup2(saved_out, STDOUT_FILENO);
  for (int fd : {saved_out, fds[0], fds[1]}) ::close(fd);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "--log-file `/proc/self/fd/1` is the same file as --output `/dev/stdout`: each "
            "output needs a file of its own");
  EXPECT_TRUE(unnamed.ok() && again.ok());
}

// A file read once the outputs are open (a sample folder's document) that is
// one of them is refused; any other file is read.
TEST_F(RunFilesTest, AnInputOpenedLaterIsComparedWithTheOutputsOpened) {
  TempDir dir;
  const std::string errors = (dir.path() / "errors.json").string();
  const std::string doc = dir.Write("doc.json", "{}");
  ASSERT_EQ(::link(doc.c_str(), (dir.path() / "hard").c_str()), 0);
  RunFiles& files = RunFiles::Process();
  files.Start({}, {{"--errors-log", errors}});
  auto output = files.OpenOutput(errors, kTruncating, 0600);
  ASSERT_TRUE(output.ok());
  const int same = ::open(errors.c_str(), O_RDONLY | O_CLOEXEC);
  const int other = ::open((dir.path() / "hard").c_str(), O_RDONLY | O_CLOEXEC);
  Error refused = files.CheckInput({"the sample file", "set/docs/a.json"}, same);
  Error read = files.CheckInput({"the sample file", "set/docs/b.json"}, other);
  ::close(same);
  ::close(other);
  EXPECT_EQ(refused.Message(), "--errors-log `" + errors +
                                   "` is the same file as the sample file `set/docs/a.json`: a "
                                   "run never writes over its own input");
  EXPECT_FALSE(read) << read.Message();
}

}  // namespace
}  // namespace backup::utils
