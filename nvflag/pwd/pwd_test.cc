/*
 * Drives Prompt through pipes, a pseudo-terminal and scripted byte sources. FromPipe writes the
 * whole input and closes the write end first, so input without a line end ends in ErrEndOfFile.
 * The terminal tests type their keys from inside the byte source, once Prompt has switched modes.
 * At that moment they sample the terminal flags and signal dispositions, and afterwards they check
 * that both are back as they were.
 */
#include "nvflag/pwd/pwd.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

namespace nvflag::pwd {
namespace {

// Runs an unmasked prompt over a pipe that holds `input`.
Passwd FromPipe(const std::string& input, std::string* echoed = nullptr, bool masked = false) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end is what lets the reader see end of file after the buffered bytes.
  close(fds[1]);
  std::ostringstream out;
  Passwd p = Prompt(fds[0], masked, FdReader(fds[0]), out);
  close(fds[0]);
  if (echoed) *echoed = out.str();
  return p;
}

TEST(PwdTest, PipedInput) {
  struct Case {
    std::string input, bytes;
    const Error* error;
  } cases[] = {
      {"secret\n", "secret", nullptr},
      {"secret\r", "secret", nullptr},
      {"\n", "", nullptr},
      {"ab\x7f"
       "c\n",
       "ac", nullptr},
      {"ab\bc\n", "ac", nullptr},
      {"\x7f\x7f"
       "a\n",
       "a", nullptr},
      {std::string("a\0b\n", 4), "ab", nullptr},
      {"abc\x03xyz\n", "abc", &ErrInterrupted()},
      {"no line end", "no line end", &ErrEndOfFile()},
      {"", "", &ErrEndOfFile()},
      {"\xc3\xa9\x7f\n", "\xc3", nullptr},
  };
  for (const auto& c : cases) {
    std::string echoed;
    Passwd p = FromPipe(c.input, &echoed);
    EXPECT_EQ(p.bytes, c.bytes) << c.input;
    if (c.error) {
      EXPECT_EQ(p.error, *c.error) << c.input;
    } else {
      EXPECT_FALSE(p.error) << c.input << ": " << p.error.Message();
    }
    // Unmasked: nothing echoed but the closing line feed.
    EXPECT_EQ(echoed, "\n");
  }
}

TEST(PwdTest, ByteLimit) {
  // 512 data bytes take reads 1 to 512, and read 513 is the line end, so no error.
  Passwd ok = FromPipe(std::string(512, 'x') + "\n");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.bytes.size(), 512u);

  // Here read 513 is the 513th 'x', so the loop stops with the limit error and keeps all 513
  // bytes.
  Passwd over = FromPipe(std::string(513, 'x') + "\n");
  EXPECT_EQ(over.error, ErrMaxLengthExceeded());
  EXPECT_EQ(over.error.Message(), "maximum byte limit (512) exceeded");
  EXPECT_EQ(over.bytes.size(), 513u);

  // Ignored and deleting bytes count towards the limit as well.
  Passwd nuls = FromPipe(std::string(513, '\0') + "\n");
  EXPECT_EQ(nuls.error, ErrMaxLengthExceeded());
  EXPECT_EQ(nuls.bytes, "");
}

TEST(PwdTest, MaskedEcho) {
  std::string echoed;
  Passwd p = FromPipe(
      "ab\x7f\x7f\x7f"
      "c\n",
      &echoed, true);
  EXPECT_EQ(p.bytes, "c");
  // Three deletes but only two bytes: the third finds nothing to remove and echoes nothing, giving
  // two erase sequences.
  EXPECT_EQ(echoed, "**\b \b\b \b*\n");
}

TEST(PwdTest, TerminalIsRawDuringPromptAndRestoredAfter) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  // A fresh pseudo-terminal starts with echo and line editing on, so the later comparison shows a
  // change made and undone.
  ASSERT_TRUE(before.c_lflag & ECHO);
  ASSERT_TRUE(before.c_lflag & ICANON);

  // Keys are typed once the prompt has switched the terminal: in raw mode the
  // line discipline hands each byte over as it is, edits nothing and turns
  // Ctrl-C into no signal.
  auto typing = [&](const std::string& keys, bool* raw_seen) -> Getch {
    auto inner = FdReader(slave);
    // The returned lambda copies its captures and is not mutable, so the "keys already written"
    // flag lives behind a shared pointer it can still write through.
    auto sent = std::make_shared<bool>(false);
    return [=]() {
      termios now{};
      tcgetattr(slave, &now);
      // raw_seen starts true and is only ever cleared, so a single sample taken in a non-raw mode
      // fails the test.
      if (now.c_lflag & (ECHO | ICANON | ISIG)) *raw_seen = false;
      if (!*sent) {
        *sent = true;
        EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
      }
      return inner();
    };
  };
  bool raw_seen = true;
  std::ostringstream out;
  // The 'w' is removed by DEL, and the carriage return ends the line because raw mode passes it
  // through unchanged.
  Passwd p = Prompt(slave, false, typing("pw\x7fq\r", &raw_seen), out);
  EXPECT_FALSE(p.error) << p.error.Message();
  EXPECT_EQ(p.bytes, "pq");
  EXPECT_TRUE(raw_seen);

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);

  // With ISIG off, Ctrl-C reaches Prompt as byte 3 and becomes ErrInterrupted rather than a
  // signal.
  Passwd i = Prompt(slave, false, typing("ab\x03", &raw_seen), out);
  EXPECT_EQ(i.error, ErrInterrupted());
  EXPECT_EQ(i.bytes, "ab");
  EXPECT_TRUE(raw_seen);
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(master);
  close(slave);
}

void CustomHandler(int) {}

sighandler_t HandlerOf(int signo) {
  struct sigaction now {};
  sigaction(signo, nullptr, &now);
  return now.sa_handler;
}

// While the terminal is raw, a signal left at its default is caught so that it
// can put the terminal back before it ends the process; one the process
// handles itself keeps its handler. Afterwards every disposition is as it was.
TEST(PwdTest, SignalDispositionsDuringAndAfterThePrompt) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct sigaction custom {};
  custom.sa_handler = CustomHandler;
  struct sigaction previous_usr1 {};
  ASSERT_EQ(sigaction(SIGUSR1, &custom, &previous_usr1), 0);
  // SIGTERM must start at its default so the prompt is expected to replace it with its own
  // handler.
  ASSERT_EQ(HandlerOf(SIGTERM), SIG_DFL);

  sighandler_t term_during = SIG_DFL;
  sighandler_t usr1_during = SIG_DFL;
  auto inner = FdReader(slave);
  bool sent = false;
  Getch typing = [&]() {
    if (!sent) {
      sent = true;
      // Sampled on the first call, after Enter has installed its handlers and before any key is
      // typed.
      term_during = HandlerOf(SIGTERM);
      usr1_during = HandlerOf(SIGUSR1);
      EXPECT_EQ(write(master, "x\r", 2), 2);
    }
    return inner();
  };
  std::ostringstream out;
  Passwd p = Prompt(slave, false, typing, out);
  EXPECT_FALSE(p.error) << p.error.Message();
  EXPECT_NE(term_during, SIG_DFL);
  EXPECT_EQ(usr1_during, CustomHandler);
  EXPECT_EQ(HandlerOf(SIGTERM), SIG_DFL);
  EXPECT_EQ(HandlerOf(SIGUSR1), CustomHandler);
  sigaction(SIGUSR1, &previous_usr1, nullptr);
  close(master);
  close(slave);
}

TEST(PwdTest, ReadErrorEndsPrompt) {
  const Error boom = backup::utils::NewError("boom");
  int calls = 0;
  Getch failing = [&]() -> ByteRead {
    if (++calls == 1) return {'a', Error()};
    return {0, boom};
  };
  std::ostringstream out;
  // Descriptor -1 is not a terminal, so raw mode is skipped and bytes come only from the scripted
  // source.
  Passwd p = Prompt(-1, false, failing, out);
  EXPECT_EQ(p.error, boom);
  EXPECT_EQ(p.bytes, "a");
  EXPECT_EQ(out.str(), "\n");
}

}  // namespace
}  // namespace nvflag::pwd
