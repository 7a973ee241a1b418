// The password prompt of `corvane login`.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"

namespace corvane::cli {

// The longest line a piped password may be: a line of this many bytes or more fails.
inline constexpr std::size_t kMaxPipedLine = 64 * 1024;

// Writes "Password: " to `out` and reads the password from the process's standard input (see
// readPasswordFrom). The password never reaches `out`.
Result<std::string> readPassword(std::ostream& out);

// Writes "Password: " to `out` and reads one password line from `fd`.
// On a terminal: echo is switched off for the read and the earlier settings restored; a
// backspace (8) removes the last byte, carriage returns are dropped, the line ends at a line
// feed or at end of input after some text; end of input before any text fails with "EOF". A
// line feed is written to `out` afterwards, whatever the outcome.
// Otherwise: the first line, without its line feed and one carriage return before it; empty
// input gives an empty password; a line of kMaxPipedLine bytes or more fails with
// "bufio.Scanner: token too long"; nothing is written after the prompt.
Result<std::string> readPasswordFrom(int fd, std::ostream& out);

}  // namespace corvane::cli
