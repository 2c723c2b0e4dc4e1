#include "backup/utils/run_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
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
  const bool err_only =
      files.Start({}, {{"--log-file", "/dev/stderr"}, {"--output", other}}).value();
  const bool on_stdout = files
                             .Start({}, {{"--output", "/dev/stdout"},
                                         {"--log-file", "/dev/stderr"},
                                         {"--errors-log", other}})
                             .value();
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
    ReadPaths inputs;
    inputs.opened = {{{"--dataset", input}, *FileIdentity::OfOpen(in)},
                     {{"--dataset", fifo}, *FileIdentity::OfOpen(pipe)}};
    ASSERT_TRUE(files.Start(inputs, {{"--errors-log", rejected}, {"--log-file", log}}).ok());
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
  auto named = [](const std::string& path) {
    return [path] { return NamedPath{"the sample file", path}; };
  };
  Error refused = files.CheckInput(*FileIdentity::OfOpen(same), named("set/docs/a.json"));
  Error read = files.CheckInput(*FileIdentity::OfOpen(other), named("set/docs/b.json"));
  ::close(same);
  ::close(other);
  EXPECT_EQ(refused.Message(), "--errors-log `" + errors +
                                   "` is the same file as the sample file `set/docs/a.json`: a "
                                   "run never writes over its own input");
  EXPECT_FALSE(read) << read.Message();
}

// A file the run has just made holds nothing anyone else wrote, so it is none
// of the inputs, even one that has the number of an input's file that was
// replaced and freed since the listing (as a sample file an editor saves
// anew): it is compared with the outputs only. A file that was there is
// compared with the inputs too.
TEST_F(RunFilesTest, AFileTheRunCreatesIsComparedWithTheOutputsOnly) {
  TempDir dir;
  const std::string created = (dir.path() / "rej.json").string();
  const std::string existing = dir.Write("run.log", "");
  ReadPaths inputs;
  // Whatever the file, the listing says it has it: a number given again.
  inputs.find = [](const FileIdentity&) {
    return std::optional<NamedPath>(NamedPath{"the sample file", "set/docs/a.json"});
  };
  RunFiles& files = RunFiles::Process();
  ASSERT_TRUE(files.Start(inputs, {{"--errors-log", created}, {"--log-file", existing}}).ok());
  auto made = files.OpenOutput(created, kTruncating, 0600);
  auto found = files.OpenOutput(existing, O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto again = files.OpenOutput(created, kTruncating, 0600);
  EXPECT_TRUE(made.ok()) << made.error().Message();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Message(), "--log-file `" + existing +
                                         "` is the same file as the sample file "
                                         "`set/docs/a.json`: a run never writes over its own "
                                         "input");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().As<SameFileError>(), nullptr);
}

// An output opened at the process's entry (the CPU profile) is written only
// once the run has compared it, as the file it opened, with the inputs and
// with the outputs the run names: one of them refuses the run and keeps its
// bytes; else it is truncated and put to use, and an output opened later that
// is it is refused.
TEST_F(RunFilesTest, AnOutputHeldSinceTheEntryIsUsedOnlyOnceCompared) {
  TempDir dir;
  const std::string own_input = "`: a run never writes over its own input";
  const std::string own_output = "`: each output needs a file of its own";
  struct Case {
    std::string name;
    bool dataset = false;  // the profile is the dataset, opened
    bool listed = false;   // the profile is a file the listing has
    bool named = false;    // an output the run names is a link to it
    std::string message;   // of Start; empty: started
  };
  const std::string profile = (dir.path() / "prof.out").string();
  const std::string link = (dir.path() / "rej.json").string();
  const std::vector<Case> cases = {
      {"the dataset", true, false, false,
       "NV_RUNTIME_PPROF `" + profile + "` is the same file as --dataset `" + profile + own_input},
      {"a listed file", false, true, false,
       "NV_RUNTIME_PPROF `" + profile + "` is the same file as the sample file `set/a.json" +
           own_input},
      {"a named output", false, false, true,
       "--errors-log `" + link + "` is the same file as NV_RUNTIME_PPROF `" + profile + own_output},
      {"none of them", false, false, false, ""},
  };
  for (const Case& c : cases) {
    ::unlink(link.c_str());
    dir.Write("prof.out", "kept");
    if (c.named) {
      ASSERT_EQ(::symlink(profile.c_str(), link.c_str()), 0);
    }
    auto held = OpenFile(profile, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(held.ok());
    const FileIdentity id = *FileIdentity::OfOpen(held->fd());
    ReadPaths inputs;
    if (c.dataset) inputs.opened.push_back({{"--dataset", profile}, id});
    if (c.listed) {
      inputs.find = [id](const FileIdentity& file) {
        return file == id ? std::optional<NamedPath>(NamedPath{"the sample file", "set/a.json"})
                          : std::nullopt;
      };
    }
    RunFiles files;
    int used = 0;
    files.HoldEarlyOutput({"NV_RUNTIME_PPROF", profile}, std::move(*held), [&](const File& f) {
      ++used;
      EXPECT_EQ(FileIdentity::OfOpen(f.fd()), id);
      EXPECT_EQ(::write(f.fd(), "profile", 7), 7);
    });
    auto started = files.Start(inputs, {{"--errors-log", link}});
    EXPECT_EQ(started.ok() ? "" : started.error().Message(), c.message) << c.name;
    EXPECT_EQ(used, c.message.empty() ? 1 : 0) << c.name;
    EXPECT_EQ(ReadAll(profile), c.message.empty() ? "profile" : "kept") << c.name;
    if (!c.message.empty()) continue;
    ASSERT_EQ(::symlink(profile.c_str(), link.c_str()), 0);
    auto later = files.OpenOutput(link, kTruncating, 0600);
    ASSERT_FALSE(later.ok()) << c.name;
    EXPECT_EQ(later.error().Message(), "--errors-log `" + link +
                                           "` is the same file as NV_RUNTIME_PPROF `" + profile +
                                           own_output);
    EXPECT_EQ(ReadAll(profile), "profile");
  }
}

}  // namespace
}  // namespace backup::utils
