// Notifications reach a datagram socket the test owns, by path and by abstract name; the
// watchdog interval is read only when it is meant for this process.
#include "base/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/files.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using std::chrono::microseconds;

// A bound datagram socket named like NOTIFY_SOCKET ("@..." abstract, else a path).
files::UniqueFd BindDatagram(const std::string& name) {
  // SOCK_CLOEXEC keeps the socket out of any program the test may start; UniqueFd closes it when
  // the returned object goes.
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed, so a path copied in here is followed by a NUL byte.
  std::memcpy(address.sun_path, name.data(), name.size());
  // The length counts the family field, the name and one terminating byte; for a 5-character path
  // that is the offset plus 6.
  socklen_t length = offsetof(sockaddr_un, sun_path) + name.size() + 1;
  // An abstract name starts with a NUL byte in place of the '@' and has no terminator, so the
  // length drops the extra byte counted above.
  if (name.front() == '@') {
    address.sun_path[0] = '\0';
    --length;
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << name;
  // A 5-second receive timeout lets Receive return "<nothing>" instead of blocking when no message
  // arrives.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string Receive(int fd) {
  char buffer[512];
  // One recv reads one whole datagram, up to the 512-byte buffer.
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  return got < 0 ? "<nothing>" : std::string(buffer, static_cast<std::size_t>(got));
}

TEST(NotifierTest, MessagesArriveOnPathAndAbstractSockets) {
  testsupport::Sandbox box;
  const std::string names[] = {box.Path("notify.sock"),
                               "@corvane-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    files::UniqueFd socket = BindDatagram(name);
    // NOTIFY_SOCKET is set before FromEnvironment reads it, so each notifier targets this
    // iteration's socket.
    testsupport::ScopedEnv env{{"NOTIFY_SOCKET", name}};
    const notify::Notifier notifier = notify::Notifier::FromEnvironment();
    ASSERT_TRUE(notifier.enabled()) << name;
    // The status text holds non-ASCII UTF-8 and a newline; both must arrive byte for byte.
    ASSERT_TRUE(notifier.Send("READY=1\nSTATUS=已连接"));
    EXPECT_EQ(Receive(socket.get()), "READY=1\nSTATUS=已连接") << name;
    ASSERT_TRUE(notifier.Send("WATCHDOG=1"));
    EXPECT_EQ(Receive(socket.get()), "WATCHDOG=1") << name;
  }
}

TEST(NotifierTest, UnusableOrMissingSocketSendsNothing) {
  for (const char* name : {"", "relative/notify.sock"}) {
    testsupport::ScopedEnv env{{"NOTIFY_SOCKET", std::string(name)}};
    const notify::Notifier notifier = notify::Notifier::FromEnvironment();
    // An empty or relative name leaves the notifier disabled, and Send then reports success
    // without sending anything.
    EXPECT_FALSE(notifier.enabled()) << name;
    EXPECT_TRUE(notifier.Send("READY=1")) << name;
  }
  testsupport::Sandbox box;
  testsupport::ScopedEnv env{{"NOTIFY_SOCKET", box.Path("nobody-listens.sock")}};
  // An absolute path that no socket is bound to: the notifier is enabled, but its send fails.
  EXPECT_FALSE(notify::Notifier::FromEnvironment().Send("READY=1"));
}

TEST(NotifierTest, WatchdogIntervalOnlyForThisProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec, pid;
    std::optional<microseconds> expected;
  } cases[] = {
      {"2000000", std::nullopt, microseconds(2000000)},
      {"2000000", self, microseconds(2000000)},
      {"2000000", "1", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {std::nullopt, self, std::nullopt},
  };
  for (const Case& c : cases) {
    // A nullopt value leaves that variable absent. The interval is reported only for a positive
    // whole number of microseconds, and only when WATCHDOG_PID is absent or equals this process's
    // PID.
    testsupport::ScopedEnv env{{"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}};
    EXPECT_EQ(notify::Notifier::FromEnvironment().watchdog(), c.expected)
        << c.usec.value_or("-") << " " << c.pid.value_or("-");
  }
}

}  // namespace
}  // namespace corvane
