// The password prompt, from a file or pipe and from a real pseudo-terminal.
#include "cli/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// A descriptor reading `content` from an unlinked temporary file (not a terminal).
int InputFd(const std::string& content) {
  FILE* f = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fflush(f);
  int fd = ::dup(fileno(f));
  std::fclose(f);
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

TEST(PipedPasswordTest, FirstLineExactlyAsTyped) {
  const std::string max_line(kMaxPipedLine - 1, 'x');
  const std::string too_long(kMaxPipedLine, 'x');
  struct Case {
    std::string input;
    std::string password;  // or the error when `error` is set
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"secret\r\n", "secret"},
      {"first\nsecond\n", "first"},
      {" pw \n", " pw "},
      {"a\r\r\n", "a\r"},
      {"last line", "last line"},
      {"", ""},
      {"\n", ""},
      {"\r\n", ""},
      {max_line + "\n", max_line},
      {max_line, max_line},
      // The carriage return counts towards the line's length before it is dropped.
      {max_line + "\r\n", "bufio.Scanner: token too long", true},
      {max_line.substr(1) + "\r\n", max_line.substr(1)},
      {too_long + "\n", "bufio.Scanner: token too long", true},
      {too_long, "bufio.Scanner: token too long", true},
      {too_long + "x\nshort\n", "bufio.Scanner: token too long", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size() > 40 ? std::to_string(c.input.size()) + " bytes" : c.input);
    const int fd = InputFd(c.input);
    std::ostringstream out;
    auto password = readPasswordFrom(fd, out);
    ::close(fd);
    EXPECT_EQ(out.str(), "Password: ");
    if (c.error) {
      ASSERT_FALSE(password);
      EXPECT_EQ(password.error().message(), c.password);
    } else {
      ASSERT_TRUE(password) << password.error().message();
      EXPECT_EQ(*password, c.password);
    }
  }
}

// A pseudo-terminal whose slave side plays the user's terminal.
class TerminalPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  bool EchoOn() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  // Reads the password on the slave while `typed` is entered once echo is off. Returns the
  // result, and in `echoed` whatever the terminal showed meanwhile.
  Result<std::string> Type(const std::string& typed, std::string& echoed, std::string& out) {
    Result<std::string> result = Fail("not read");
    std::ostringstream stream;
    std::thread reader([&] { result = readPasswordFrom(slave_, stream); });
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (EchoOn() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(EchoOn()) << "echo was never switched off";
    EXPECT_EQ(::write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    reader.join();
    pollfd p{master_, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      echoed.append(buf, static_cast<size_t>(n));
    }
    out = stream.str();
    return result;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalPasswordTest, ReadsWithoutEchoAndRestoresTheTerminal) {
  ASSERT_TRUE(EchoOn());
  std::string echoed, out;
  auto password = Type("ab\bc d\n", echoed, out);
  ASSERT_TRUE(password) << password.error().message();
  EXPECT_EQ(*password, "ac d");
  EXPECT_EQ(out, "Password: \n");
  EXPECT_EQ(echoed.find('a'), std::string::npos) << echoed;
  EXPECT_TRUE(EchoOn());
}

TEST_F(TerminalPasswordTest, EndOfInputBeforeAnyCharacterIsEOF) {
  std::string echoed, out;
  auto password = Type("\x04", echoed, out);  // Ctrl-D at the start of a line
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().message(), "EOF");
  EXPECT_EQ(out, "Password: \n");
  EXPECT_TRUE(EchoOn());
}

TEST_F(TerminalPasswordTest, EndOfInputAfterSomeTextEndsTheLine) {
  std::string echoed, out;
  auto password = Type("xy\x04\x04", echoed, out);
  ASSERT_TRUE(password) << password.error().message();
  EXPECT_EQ(*password, "xy");
}

}  // namespace
}  // namespace corvane::cli
