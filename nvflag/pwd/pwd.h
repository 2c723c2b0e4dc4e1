#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "backup/utils/error.h"

namespace nvflag::pwd {

using backup::utils::Error;

// The most bytes one prompt reads before giving up.
inline constexpr int kMaxLength = 512;

// "interrupted": Ctrl-C was typed at the prompt.
const Error& ErrInterrupted();
// "maximum byte limit (512) exceeded".
const Error& ErrMaxLengthExceeded();
// "EOF": standard input ended before a line end.
const Error& ErrEndOfFile();

// What a prompt collected: the bytes typed so far and the error that ended it
// (empty after a line end).
struct Passwd {
  std::string bytes;
  Error error;
};

// One byte from the input, or the error that stopped reading.
struct ByteRead {
  unsigned char byte = 0;
  Error error;
};
using Getch = std::function<ByteRead()>;

// Reads a password from standard input without echoing it: the console is put in
// raw mode for the prompt's duration when standard input is one; a pipe or file
// is read as it is. Prints the closing line feed to standard output.
Passwd GetPasswd();

// Reads exactly one byte from `fd`; a read of no byte is ErrEndOfFile().
Getch FdReader(int fd);

// The prompt itself. `fd` is put in raw mode (and restored before returning) when
// it is a terminal; `getch` supplies the bytes; `out` receives the echo (masked
// prompts only) and the closing line feed. Runs on the caller's thread.
Passwd Prompt(int fd, bool masked, const Getch& getch, std::ostream& out);

}  // namespace nvflag::pwd
