#include "cli/password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"

namespace corvane::cli {
namespace {

constexpr char kBackspace = 8;

Failure ReadError(int code) { return ErrnoError(code, "read", "/dev/stdin"); }

// Reads one byte; 0 at end of input, -1 on failure (errno set).
ssize_t ReadByte(int fd, char& c) {
  return files::RetryOnEintr([&] { return ::read(fd, &c, 1); });
}

// The terminal line as typed, with echo off. Byte by byte, so that nothing after the line feed
// is taken from the terminal.
Result<std::string> readTerminalLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ReadByte(fd, c);
    if (n < 0) return Fail(ReadError(errno));
    if (n == 0) {
      if (line.empty()) return Fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    if (c == kBackspace) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
}

Result<std::string> readTerminalPassword(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Fail(ErrnoError(errno, "tcgetattr", "/dev/stdin"));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0)
    return Fail(ErrnoError(errno, "tcsetattr", "/dev/stdin"));
  auto line = readTerminalLine(fd);
  ::tcsetattr(fd, TCSANOW, &saved);
  return line;
}

// The first line of piped input, read in blocks. A line that fills kMaxPipedLine bytes without
// a line feed is refused, as a line scanner with that buffer would.
Result<std::string> readPipedLine(int fd) {
  std::string buffer;
  char block[4096];
  while (true) {
    if (const auto nl = buffer.find('\n'); nl != std::string::npos && nl < kMaxPipedLine) {
      buffer.resize(nl);
      break;
    }
    if (buffer.size() >= kMaxPipedLine) return Fail("bufio.Scanner: token too long");
    const ssize_t n = files::RetryOnEintr([&] { return ::read(fd, block, sizeof block); });
    if (n < 0) return Fail(ReadError(errno));
    if (n == 0) break;
    buffer.append(block, static_cast<std::size_t>(n));
  }
  if (buffer.size() >= kMaxPipedLine) return Fail("bufio.Scanner: token too long");
  if (buffer.ends_with('\r')) buffer.pop_back();
  return buffer;
}

// A password that is not UTF-8 would reach the service with U+FFFD in place of its bytes:
// other credentials than the ones typed.
Result<std::string> checkedPassword(Result<std::string> password) {
  if (password && !text::IsValidUTF8(*password)) return Fail("密码不是有效的 UTF-8 文本");
  return password;
}

}  // namespace

Result<std::string> readPasswordFrom(int fd, std::ostream& out) {
  out << "Password: " << std::flush;
  if (::isatty(fd)) {
    auto password = readTerminalPassword(fd);
    out << "\n" << std::flush;
    return checkedPassword(std::move(password));
  }
  return checkedPassword(readPipedLine(fd));
}

Result<std::string> readPassword(std::ostream& out) { return readPasswordFrom(STDIN_FILENO, out); }

}  // namespace corvane::cli
