/*
 * Reads a password byte by byte from a supplied byte source and does its own line editing, since a
 * terminal is switched to raw mode by RawMode for the prompt's duration. FdReader turns a
 * descriptor into such a source. Prompt gathers bytes until a line end, Ctrl-C, a read error or
 * the byte limit, and GetPasswd wires both to standard input and output. The error accessors hand
 * back shared error objects, so callers can compare against them.
 */
#include "nvflag/pwd/pwd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "nvflag/pwd/raw_mode.h"

namespace nvflag::pwd {

const Error& ErrInterrupted() {
  static const Error& e = *new Error(backup::utils::NewError("interrupted"));
  return e;
}

const Error& ErrMaxLengthExceeded() {
  static const Error& e = *new Error(
      backup::utils::NewError("maximum byte limit (" + std::to_string(kMaxLength) + ") exceeded"));
  return e;
}

const Error& ErrEndOfFile() {
  static const Error& e = *new Error(backup::utils::NewError("EOF"));
  return e;
}

Getch FdReader(int fd) {
  return [fd]() -> ByteRead {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(fd, &b, 1);
      if (n == 1) return {b, Error()};
      if (n == 0) return {0, ErrEndOfFile()};
      // A read cut off by a signal before any byte arrives is retried, not reported.
      if (errno == EINTR) continue;
      return {0, backup::utils::NewError(std::strerror(errno))};
    }
  };
}

Passwd Prompt(int fd, bool masked, const Getch& getch, std::ostream& out) {
  RawMode raw(fd);
  // Only a terminal is switched; for a pipe or file, Enter is never called and Restore below does
  // nothing.
  if (isatty(fd)) {
    if (Error err = raw.Enter()) return {std::string(), err};
  }
  Passwd result;
  int counter = 0;
  bool line_end = false;
  // The counter counts every byte read, deletes and dropped NULs included: 512 data bytes then a
  // line end pass, but a 513th data byte ends the loop with the limit error.
  while (counter <= kMaxLength) {
    ++counter;
    ByteRead r = getch();
    if (r.error) {
      result.error = r.error;
      break;
    }
    unsigned char c = r.byte;
    // DEL or backspace removes one stored byte, not one character, and erases one asterisk when
    // masked; on empty input it does nothing.
    if (c == 127 || c == 8) {
      if (!result.bytes.empty()) {
        result.bytes.pop_back();
        if (masked) out << "\b \b" << std::flush;
      }
    } else if (c == 13 || c == 10) {
      line_end = true;
      break;
    } else if (c == 3) {
      result.error = ErrInterrupted();
      break;
    } else if (c != 0) {
      result.bytes.push_back(static_cast<char>(c));
      if (masked) out << '*' << std::flush;
    }
  }
  if (!line_end && !result.error) result.error = ErrMaxLengthExceeded();
  // Back to the saved mode first, so the line feed moves to a fresh line.
  raw.Restore();
  out << '\n' << std::flush;
  return result;
}

Passwd GetPasswd() { return Prompt(STDIN_FILENO, false, FdReader(STDIN_FILENO), std::cout); }

}  // namespace nvflag::pwd
