#include "backup/utils/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "backup/utils/temp_dir_for_test.h"

namespace backup::utils {
namespace {

// Writes `text` to the output `path` opened as a run opens its export file.
struct Opened {
  bool ok = false;
  bool shares_stdout = false;
};
Opened WriteTo(const std::string& path, const std::string& text) {
  auto output = OpenOutput(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!output.ok()) return {};
  bool written =
      ::write(output->file.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return {written, output->shares_stdout};
}

// With standard output sent to a file (as `> out` does) and standard error to
// another, an output named /dev/stdout, or the file itself, is written through
// standard output: not truncated, at its offset, so what is printed there
// afterwards follows it; one named /dev/stderr through standard error; any
// other path is opened as asked (truncated).
TEST(StandardStreamsTest, AnOutputThatIsAStandardStreamIsWrittenThroughIt) {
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
  const bool on_stdout = NoteStandardStreamOutputs({"/dev/stdout", out, "/dev/stderr", other, ""});
  const bool err_only = NoteStandardStreamOutputs({"/dev/stderr", other});
  NoteStandardStreamOutputs({"/dev/stdout", out, "/dev/stderr", other, ""});
  // Standard error goes elsewhere now (the log, say): /dev/stderr is still the
  // standard error the run started with.
  ::dup2(out_fd, STDERR_FILENO);
  const Opened by_name = WriteTo("/dev/stdout", "data 1\n");
  const Opened by_path = WriteTo(out, "data 2\n");
  const Opened to_err = WriteTo("/dev/stderr", "to err\n");
  const Opened to_other = WriteTo(other, "new");
  const bool printed = ::write(STDOUT_FILENO, "result\n", 7) == 7;
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  for (int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);
  NoteStandardStreamOutputs({});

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

}  // namespace
}  // namespace backup::utils
